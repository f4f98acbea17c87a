// The walks of trees on a Linux host (the copy, the removal, the flush, the check): items named
// relative to open folders, a pool of a few threads that take folders as their unit of work, and
// the first failure of a walk. Private to the Linux platform layer and its tools.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/posix/file_descriptor.h"

namespace platform::linux_host {

/// An item named relative to an open folder: the folder's descriptor and the item's name in
/// it. The name is never followed when it is a symbolic link.
struct ItemAt {
  int folder = -1;
  std::string name;
};

/// The folder that holds the item at host path `hostPath`, opened (links on the way to it are
/// followed), and the item's name in it. Fails with EINVAL for "/" and for a path whose last
/// component is "." or "..".
Result<std::pair<posix::ScopedFd, std::string>> openParentOf(const std::string& hostPath);

/// Opens the folder `entry` (relative, "" for `top` itself) below the open folder `top` with
/// `flags`, without passing through any symbolic link and without leaving `top`, however deep
/// it lies: a path longer than one call takes is opened a part at a time. Returns the
/// descriptor, or -1 with errno set.
int openBelow(int top, const std::string& entry, int flags);

/// Calls `visit(name, kind, statError)` for each entry of the open folder `folder` but "." and
/// "..": `kind` is its file type (S_IFDIR, S_IFREG, S_IFLNK, ...), read without following a
/// link where the listing does not say; when that read fails, `kind` is 0 and `statError` its
/// errno value. Stops at the first non-zero result of `visit` and returns it; otherwise returns
/// 0, or the errno value of a listing that failed.
template <class Visit>
int forEachEntry(int folder, Visit&& visit);

/// What a visit returns to stop a listing with no failure of its own (another worker failed);
/// forEachEntry then returns 0.
inline constexpr int kStopListing = -1;

/// The text that names the item `name` in the open folder `folder` (the folder itself when
/// `name` is empty) among the items of its volume, for as long as it exists, never following a
/// link: its inode and birth time ("inode:seconds.nanoseconds"; the device's numbers are left
/// out, as they may change with a restart, and the birth time tells the item from a later one
/// that reuses the inode). Nothing, with errno set, when it cannot be read.
std::optional<std::string> identityAt(int folder, const char* name);

/// "folder/name", or `name` alone in the top folder ("").
std::string joinEntry(const std::string& folder, const char* name);

/// True for the "." and ".." entries of a listing.
bool isDotOrDotDot(const char* name);

/// Where and why a walk failed: the error (an OS error, or one of ours such as
/// Errc::other_item) and the entry it failed at, relative to the walk's top (empty for the top
/// itself). A walk words nothing: its caller says what the walk was for, and adds the entry.
struct WalkFailure {
  std::error_code code;
  std::string entry;
};

/// Success, or where and why a walk failed.
using WalkResult = Result<void, WalkFailure>;

/// The failure of a walk with the errno value `err` at `entry`.
WalkFailure walkFailure(int err, std::string entry);

/// The first failure of a walk whose workers share it: later ones are its consequences, or
/// just as good. Workers look at failed() to stop early.
class FirstFailure {
 public:
  /// Keeps a failure of `err` at `name` in `folder` (the folder itself when `name` is empty),
  /// unless one is kept already.
  void record(int err, const std::string& folder, const std::string& name);
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  /// Success, or the failure kept.
  WalkResult result();

 private:
  std::atomic<bool> failed_{false};
  std::mutex lock_;  ///< guards failure_
  std::optional<WalkFailure> failure_;
};

/// Folders as the unit of work for a few threads, shared by every walk of a tree:
/// whoever lists a folder hands its subfolders on, so that several folders are worked on at
/// once, and a folder is finished only once everything under it is.
class FolderPool {
 public:
  /// A folder of the walk. It holds no descriptor of its own while it waits: a walk opens it
  /// by its entry below the top when it needs it, so that any depth needs only a few.
  struct Folder {
    virtual ~Folder() = default;
    Folder* parent = nullptr;
    std::string name;   ///< in the parent
    std::string entry;  ///< relative to the walk's top; empty for the top itself
    /// Its own listing, plus each subfolder not finished yet.
    std::atomic<int> pending{1};
  };

  /// What one thread does, with whatever state it needs of its own.
  class Worker {
   public:
    virtual ~Worker() = default;
    /// Goes through the folder's entries, handing each subfolder to FolderPool::add.
    virtual void list(Folder& folder) = 0;
    /// Called once everything under the folder is finished, right before it is deleted; its
    /// parent is still there.
    virtual void finish(Folder& folder) = 0;
  };

  /// Lists `top` and every folder added under it, on `first` (the calling thread) and up to
  /// `workers - 1` more threads, each with a worker from `makeWorker`. Every thread has ended
  /// and every folder has been finished when this returns.
  void run(std::unique_ptr<Folder> top, Worker& first, unsigned workers,
           const std::function<std::unique_ptr<Worker>()>& makeWorker);

  /// Queues `child`, a subfolder of `parent`, which is being listed, or a part of `parent`'s
  /// own work that another worker may do: either way `parent` is finished only after it.
  void add(Folder& parent, std::unique_ptr<Folder> child);

  /// Whether a worker waits with nothing queued for it: a folder being listed may then hand
  /// part of its own work on. A hint, read without the lock.
  bool workerWaits() const {
    return waiting_.load(std::memory_order_relaxed) > 0 &&
           queued_.load(std::memory_order_relaxed) == 0;
  }

 private:
  void work(Worker& worker);
  void push(Folder* folder);
  Folder* pop();
  void jobDone();

  std::mutex lock_;
  std::condition_variable ready_;
  std::vector<Folder*> queue_;
  size_t unfinished_ = 0;
  std::atomic<unsigned> waiting_{0};  ///< workers waiting in pop(); changed under lock_
  std::atomic<size_t> queued_{0};     ///< queue_'s size; changed under lock_
};

/// A walk that works on each entry where it lies and makes no folder of its own (the removal,
/// the flush): one kind of worker for all of them lists each folder the walk opens, queues its
/// subfolders and hands every other entry to the walk; the first failure stops every worker.
class EntryWalk {
 protected:
  EntryWalk() = default;
  ~EntryWalk() = default;
  EntryWalk(const EntryWalk&) = delete;
  EntryWalk& operator=(const EntryWalk&) = delete;

  /// Walks the top folder and every folder under it on `workers` threads, the calling one
  /// included; all have ended when this returns. Returns success or the first failure, with
  /// the entry that failed. A walk may run more than once.
  WalkResult walk(unsigned workers);

  /// Opens the folder `entry` (relative to the top, "" for the top) for listing. Returns 0
  /// with `fd` open, 0 with `fd` closed when there is nothing to list (the folder is gone), or
  /// an errno value.
  virtual int openFolder(const std::string& entry, posix::ScopedFd& fd) = 0;

  /// Deals with the entry `name` of the open folder `folder`, anything but a subfolder whose
  /// kind could be read: `kind` and `statError` as forEachEntry gives them. Returns 0 or an
  /// errno value.
  virtual int visitEntry(int folder, const char* name, mode_t kind, int statError) = 0;

  /// Called once everything under `folder` is done, unless the walk failed. Returns 0 or an
  /// errno value.
  virtual int finishFolder(const FolderPool::Folder& folder) = 0;

  /// True once a worker failed: the others stop at their next entry.
  bool failed() const { return failure_.failed(); }

 private:
  class Worker;

  FirstFailure failure_;
  FolderPool pool_;
};

template <class Visit>
int forEachEntry(int folder, Visit&& visit) {
  const posix::ScopedDir listing = posix::openDirectoryStream(folder);
  if (!listing) return errno;
  errno = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const char* name = entry->d_name;
    if (isDotOrDotDot(name)) continue;
    mode_t kind = DTTOIF(entry->d_type);
    int statError = 0;
    if (entry->d_type == DT_UNKNOWN) {  // a file system that does not say in its listings
      struct stat st {};
      if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        kind = st.st_mode & S_IFMT;
      } else {
        kind = 0;
        statError = errno;
      }
    }
    if (const int stop = visit(name, kind, statError)) return stop == kStopListing ? 0 : stop;
    errno = 0;
  }
  return errno;
}

}  // namespace platform::linux_host
