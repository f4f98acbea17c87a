// Flushing a whole tree on a Linux host: each file and folder flushed on its own over the
// workers of the tree walk (first starting every file's write-back, if asked), or one flush of
// its whole file system. The file manager takes the first with write-back started first: it
// leaves alone whatever else waits to be written, such as the attached volume's data (bench/,
// bench_flush).
#include "platform/linux/tree_sync_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/open_flags_linux.h"
#include "platform/linux/tree_copy_linux.h"
#include "platform/posix/file_descriptor.h"

namespace platform::linux_host {
namespace {

using posix::ScopedFd;

/// Each file is flushed by whoever lists its folder, and each folder once everything in it
/// is: its entries are durable once it is flushed.
class TreeSynchronizer : EntryWalk {
 public:
  TreeSynchronizer(unsigned workers, TreeSyncMode mode) : workers_(workers), mode_(mode) {}

  WalkResult syncTop(const ItemAt& item) {
    struct stat st {};
    if (::fstatat(item.folder, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return walkFailure(errno, "");
    }
    if (S_ISLNK(st.st_mode)) {
      if (int err = synchronizeFolder(item.folder)) return walkFailure(err, "");
      return {};
    }
    if (!S_ISDIR(st.st_mode)) {
      ScopedFd file(::openat(item.folder, item.name.c_str(), kOpenFile));
      if (!file.valid() || ::fsync(file.get()) != 0) return walkFailure(errno, "");
      if (int err = synchronizeFolder(item.folder)) return walkFailure(err, "");
      return {};
    }
    top_.reset(::openat(item.folder, item.name.c_str(), kOpenFolder));
    if (!top_.valid()) return walkFailure(errno, "");
    if (mode_ == TreeSyncMode::kWriteBackFirst) {
      pass_ = Pass::kStartWriteBack;
      if (auto started = walk(workers_); !started) return started;
    }
    pass_ = Pass::kFlush;
    return walk(workers_);
  }

 private:
  /// Writing back starts every file's data on its way at once, so that the flushes after it
  /// mostly wait for writes already under way and share the file system's commits.
  enum class Pass { kStartWriteBack, kFlush };

  int openFolder(const std::string& entry, ScopedFd& fd) override {
    fd.reset(openBelow(top_.get(), entry, kOpenFolder));
    return fd.valid() ? 0 : errno;
  }

  int visitEntry(int folder, const char* name, mode_t kind, int statError) override {
    if (statError) return statError;
    if (kind != S_IFREG) return 0;  // links go with their folder
    ScopedFd file(::openat(folder, name, kOpenFile));
    if (!file.valid()) return errno;
    if (pass_ == Pass::kStartWriteBack) {
      return ::sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE) == 0 ? 0 : errno;
    }
    return ::fsync(file.get()) == 0 ? 0 : errno;
  }

  int finishFolder(const FolderPool::Folder& folder) override {
    if (pass_ != Pass::kFlush) return 0;
    const ScopedFd fd(openBelow(top_.get(), folder.entry, kOpenFolder));
    return fd.valid() && ::fsync(fd.get()) == 0 ? 0 : errno;
  }

  const unsigned workers_;
  const TreeSyncMode mode_;
  Pass pass_ = Pass::kFlush;
  ScopedFd top_;  ///< the top folder, open for the whole walk
};

}  // namespace

WalkResult synchronizeTree(const ItemAt& item, unsigned workers, TreeSyncMode mode) {
  return TreeSynchronizer(workers, mode).syncTop(item);
}

int synchronizeFileSystem(const ItemAt& item) {
  ScopedFd fd(::openat(item.folder, item.name.c_str(), kOpenFile));
  if (!fd.valid()) return errno;
  return ::syncfs(fd.get()) == 0 ? 0 : errno;
}

int synchronizeFolder(int folder) {
  ScopedFd readable(::openat(folder, ".", kOpenFolderThroughLink));
  if (!readable.valid()) return errno;
  return ::fsync(readable.get()) == 0 ? 0 : errno;
}

}  // namespace platform::linux_host
