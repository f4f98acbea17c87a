// Removing a whole tree on a Linux host, relative to open folders, so that no symbolic link is
// ever followed. Folders are the unit of work, as in the copy: whoever lists a folder unlinks
// its files and links and hands its subfolders on; a folder goes once everything in it has.
//
// Several workers pay off even on a machine with few processors: with online discard, ext4
// unlinking a written file waits for the device to discard its blocks, and those waits overlap
// (measured in bench/).
#include "platform/linux/tree_remove_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/linux/host_linux.h"
#include "platform/linux/open_flags_linux.h"
#include "platform/posix/file_descriptor.h"

namespace platform::linux_host {
namespace {

using posix::ScopedFd;

constexpr mode_t kOwnerAll = S_IRWXU;

/// Gives the owner every right on the folder `entry` below `top` without following a link, so
/// that it can be listed and emptied. Returns 0 or an errno value.
int openUpFolder(int top, const std::string& entry) {
  // A descriptor that only names the folder needs no right on it; the mode is changed through
  // it, and it never leads through a link.
  ScopedFd path(openBelow(top, entry, O_PATH | O_NOFOLLOW));
  if (!path.valid()) return errno;
  struct stat st {};
  if (::fstat(path.get(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if ((st.st_mode & kOwnerAll) == kOwnerAll) return 0;
  char procPath[64];
  std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", path.get());
  return ::chmod(procPath, (st.st_mode & 07777) | kOwnerAll) == 0 ? 0 : errno;
}

/// Whoever lists a folder unlinks its files and links; a folder goes once everything in it
/// has, the top last, once the walk is over.
class TreeRemover : EntryWalk {
 public:
  TreeRemover(TreeRemoveMode mode, unsigned workers) : mode_(mode), workers_(workers) {}

  WalkResult removeTop(const ItemAt& item, std::string_view identity) {
    struct stat st {};
    if (::fstatat(item.folder, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return walkFailure(errno, "");
    }
    if (!S_ISDIR(st.st_mode)) {
      if (!identity.empty() && identityAt(item.folder, item.name.c_str()) != identity) {
        return WalkFailure{Errc::other_item, ""};
      }
      if (::unlinkat(item.folder, item.name.c_str(), 0) != 0) return walkFailure(errno, "");
      return {};
    }
    // The top stays named (not opened) for the whole walk: every folder is opened below it.
    top_.reset(::openat(item.folder, item.name.c_str(), kFolderPath | O_NOFOLLOW));
    if (!top_.valid()) return walkFailure(errno, "");
    // What is emptied is the folder this descriptor names, whatever takes its name meanwhile.
    if (!identity.empty() && identityAt(top_.get(), "") != identity) {
      return WalkFailure{Errc::other_item, ""};
    }
    if (auto walked = walk(workers_); !walked) return walked;
    top_.reset();
    if (::unlinkat(item.folder, item.name.c_str(), AT_REMOVEDIR) != 0) {
      return walkFailure(errno, "");
    }
    return {};
  }

 private:
  /// Opened up first when the mode says so.
  int openFolder(const std::string& entry, ScopedFd& fd) override {
    if (mode_ == TreeRemoveMode::kOpenUpFolders) {
      if (int err = openUpFolder(top_.get(), entry); err != 0 && err != EPERM) {
        return err == ENOENT ? 0 : err;
      }
    }
    fd.reset(openBelow(top_.get(), entry, kOpenFolder));
    return fd.valid() || errno == ENOENT ? 0 : errno;  // already gone
  }

  int visitEntry(int folder, const char* name, mode_t, int statError) override {
    if (statError == ENOENT) return 0;
    if (statError) return statError;
    return ::unlinkat(folder, name, 0) != 0 && errno != ENOENT ? errno : 0;
  }

  int finishFolder(const FolderPool::Folder& folder) override {
    const FolderPool::Folder* parent = folder.parent;
    if (!parent) return 0;  // the top goes last, once the walk is over
    const ScopedFd holder(openBelow(top_.get(), parent->entry, kFolderPath));
    if (!holder.valid()) return errno;
    return ::unlinkat(holder.get(), folder.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT
               ? errno
               : 0;
  }

  const TreeRemoveMode mode_;
  const unsigned workers_;
  ScopedFd top_;  ///< the top folder, named for the whole walk
};

}  // namespace

WalkResult removeTree(const ItemAt& item, TreeRemoveMode mode, unsigned workers,
                      std::string_view identity) {
  return TreeRemover(mode, workers).removeTop(item, identity);
}

WalkResult removeTree(const std::string& path, TreeRemoveMode mode, unsigned workers) {
  auto parent = openParentOf(path);
  if (!parent) return WalkFailure{parent.error().code(), ""};
  // The workers mostly wait on the device rather than use a processor: as many as the copy
  // may have at most, whatever the number of processors.
  if (workers == 0) workers = kMaxWorkers;
  return removeTree({parent.value().first.get(), parent.value().second}, mode, workers, {});
}

}  // namespace platform::linux_host
