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

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/posix/file_descriptor.h"

namespace platform::linux_host {
namespace {

using posix::ScopedFd;

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kOwnerAll = S_IRWXU;

/// A folder being emptied: opened below the top only while its entries go, and its parent
/// again once everything in it has gone.
struct Folder : FolderPool::Folder {
  Folder* parentFolder() const { return static_cast<Folder*>(parent); }
};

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

class TreeRemover {
 public:
  TreeRemover(TreeRemoveMode mode, unsigned workers)
      : mode_(mode), workers_(std::max(1u, workers)) {}

  Result<> removeTop(const ItemAt& item) {
    struct stat st {};
    if (::fstatat(item.folder, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return walkFailure(errno, "");
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(item.folder, item.name.c_str(), 0) != 0) return walkFailure(errno, "");
      return {};
    }
    // The top stays named (not opened) for the whole walk: every folder is opened below it.
    top_.reset(
        ::openat(item.folder, item.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top_.valid()) return walkFailure(errno, "");
    Worker worker(*this);
    pool_.run(std::make_unique<Folder>(), worker, workers_,
              [this] { return std::make_unique<Worker>(*this); });
    if (failure_.failed()) return failure_.result();
    top_.reset();
    if (::unlinkat(item.folder, item.name.c_str(), AT_REMOVEDIR) != 0) {
      return walkFailure(errno, "");
    }
    return {};
  }

 private:
  /// Opens the folder `entry` for listing, opened up first when the mode says so. Returns the
  /// descriptor, or -1 with errno set.
  int openFolder(const std::string& entry) const {
    if (mode_ == TreeRemoveMode::kOpenUpFolders) {
      if (int err = openUpFolder(top_.get(), entry); err != 0 && err != EPERM) {
        errno = err;
        return -1;
      }
    }
    return openBelow(top_.get(), entry, kOpenFolder);
  }

  class Worker : public FolderPool::Worker {
   public:
    explicit Worker(TreeRemover& remover) : remover_(remover) {}

    void list(FolderPool::Folder& pooled) override {
      if (remover_.failure_.failed()) return;
      auto& folder = static_cast<Folder&>(pooled);
      std::string failedName;
      if (int err = removeEntries(folder, failedName)) {
        remover_.failure_.record(err, folder.entry, failedName);
      }
    }

    void finish(FolderPool::Folder& pooled) override {
      auto& folder = static_cast<Folder&>(pooled);
      const Folder* parent = folder.parentFolder();
      // The top goes last, once the walk is over.
      if (!parent || remover_.failure_.failed()) return;
      const ScopedFd holder(openBelow(remover_.top_.get(), parent->entry, O_PATH | O_DIRECTORY));
      if (!holder.valid() ||
          (::unlinkat(holder.get(), folder.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)) {
        remover_.failure_.record(errno, folder.entry, "");
      }
    }

   private:
    /// Unlinks the folder's files and links and queues its subfolders. Returns 0 or an errno
    /// value, with `failedName` naming the entry that failed (empty: the folder itself).
    int removeEntries(Folder& folder, std::string& failedName) {
      // Opened below the top, so that how deep a folder lies never decides how many
      // descriptors are open; closed once its entries are gone.
      const ScopedFd fd(remover_.openFolder(folder.entry));
      if (!fd.valid()) return errno == ENOENT ? 0 : errno;  // already gone
      return forEachEntry(fd.get(), [&](const char* name, mode_t kind, int statError) {
        if (remover_.failure_.failed()) return kStopListing;  // another worker failed
        if (statError == ENOENT) return 0;
        if (statError == 0 && kind == S_IFDIR) {
          auto child = std::make_unique<Folder>();
          child->name = name;
          child->entry = joinEntry(folder.entry, name);
          remover_.pool_.add(folder, std::move(child));
          return 0;
        }
        const int err = statError                                               ? statError
                        : ::unlinkat(fd.get(), name, 0) != 0 && errno != ENOENT ? errno
                                                                                : 0;
        if (err) failedName = name;
        return err;
      });
    }

    TreeRemover& remover_;
  };

  const TreeRemoveMode mode_;
  const unsigned workers_;
  ScopedFd top_;  ///< the top folder, named for the whole walk
  FirstFailure failure_;
  FolderPool pool_;
};

}  // namespace

Result<> removeTree(const ItemAt& item, TreeRemoveMode mode, unsigned workers) {
  return TreeRemover(mode, workers).removeTop(item);
}

Result<> removeTree(const std::string& path, TreeRemoveMode mode, unsigned workers) {
  auto parent = openParentOf(path);
  if (!parent) return parent.error();
  // The workers mostly wait on the device rather than use a processor: as many as the copy
  // may have at most, whatever the number of processors.
  if (workers == 0) workers = kMaxTreeWorkers;
  return removeTree({parent.value().first.get(), parent.value().second}, mode, workers);
}

}  // namespace platform::linux_host
