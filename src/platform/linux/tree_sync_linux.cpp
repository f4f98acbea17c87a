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
#include <memory>

#include "platform/linux/tree_copy_linux.h"
#include "platform/posix/file_descriptor.h"

namespace platform::linux_host {
namespace {

using posix::ScopedFd;

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kOpenFile = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

/// A folder to flush: opened below the top while its files are flushed, and again for itself
/// once everything in it is.
struct Folder : FolderPool::Folder {};

class TreeSynchronizer {
 public:
  TreeSynchronizer(unsigned workers, TreeSyncMode mode)
      : workers_(std::max(1u, workers)), mode_(mode) {}

  Result<> syncTop(const ItemAt& item) {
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
      walk(Pass::kStartWriteBack);
      if (failure_.failed()) return failure_.result();
    }
    walk(Pass::kFlush);
    return failure_.result();
  }

 private:
  /// Writing back starts every file's data on its way at once, so that the flushes after it
  /// mostly wait for writes already under way and share the file system's commits.
  enum class Pass { kStartWriteBack, kFlush };

  void walk(Pass pass) {
    pass_ = pass;
    Worker worker(*this);
    pool_.run(std::make_unique<Folder>(), worker, workers_,
              [this] { return std::make_unique<Worker>(*this); });
  }

  int syncFile(int folder, const char* name) const {
    ScopedFd file(::openat(folder, name, kOpenFile));
    if (!file.valid()) return errno;
    if (pass_ == Pass::kStartWriteBack) {
      return ::sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE) == 0 ? 0 : errno;
    }
    return ::fsync(file.get()) == 0 ? 0 : errno;
  }

  class Worker : public FolderPool::Worker {
   public:
    explicit Worker(TreeSynchronizer& owner) : owner_(owner) {}

    void list(FolderPool::Folder& pooled) override {
      if (owner_.failure_.failed()) return;
      auto& folder = static_cast<Folder&>(pooled);
      std::string failedName;
      if (int err = syncEntries(folder, failedName)) {
        owner_.failure_.record(err, folder.entry, failedName);
      }
    }

    void finish(FolderPool::Folder& pooled) override {
      auto& folder = static_cast<Folder&>(pooled);
      if (owner_.failure_.failed() || owner_.pass_ != Pass::kFlush) return;
      // A folder's entries are durable once it is flushed, after everything in it.
      const ScopedFd fd(openBelow(owner_.top_.get(), folder.entry, kOpenFolder));
      if (!fd.valid() || ::fsync(fd.get()) != 0) owner_.failure_.record(errno, folder.entry, "");
    }

   private:
    int syncEntries(Folder& folder, std::string& failedName) {
      const ScopedFd fd(openBelow(owner_.top_.get(), folder.entry, kOpenFolder));
      if (!fd.valid()) return errno;
      return forEachEntry(fd.get(), [&](const char* name, mode_t kind, int statError) {
        if (owner_.failure_.failed()) return kStopListing;
        int err = statError;
        if (err == 0 && kind == S_IFDIR) {
          auto child = std::make_unique<Folder>();
          child->name = name;
          child->entry = joinEntry(folder.entry, name);
          owner_.pool_.add(folder, std::move(child));
        } else if (err == 0 && kind == S_IFREG) {
          err = owner_.syncFile(fd.get(), name);
        }
        if (err) failedName = name;
        return err;
      });
    }

    TreeSynchronizer& owner_;
  };

  const unsigned workers_;
  const TreeSyncMode mode_;
  Pass pass_ = Pass::kFlush;
  ScopedFd top_;  ///< the top folder, open for the whole walk
  FirstFailure failure_;
  FolderPool pool_;
};

}  // namespace

Result<> synchronizeTree(const ItemAt& item, unsigned workers, TreeSyncMode mode) {
  return TreeSynchronizer(workers, mode).syncTop(item);
}

int synchronizeFileSystem(const ItemAt& item) {
  ScopedFd fd(
      ::openat(item.folder, item.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return errno;
  return ::syncfs(fd.get()) == 0 ? 0 : errno;
}

int synchronizeFolder(int folder) {
  ScopedFd readable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable.valid()) return errno;
  return ::fsync(readable.get()) == 0 ? 0 : errno;
}

}  // namespace platform::linux_host
