// Copying a whole tree on a Linux host. Private to the Linux platform layer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace platform::linux_host {

/// What went wrong in a tree copy, and at which entry (relative to the tree's top; empty for
/// the top itself).
struct TreeCopyFailure {
  std::error_code code;
  std::string entry;
};

/// A failure of `err` at `entry`.
TreeCopyFailure treeFailure(int err, std::string entry);

/// "folder/name", or `name` alone in the top folder ("").
std::string joinEntry(const std::string& folder, const char* name);

/// True for the "." and ".." entries of a listing.
bool isDotOrDotDot(const char* name);

/// The first failure of a walk whose workers share it: later ones are its consequences, or
/// just as good. Workers look at failed() to stop early.
class FirstFailure {
 public:
  /// Keeps a failure of `err` at `name` in `folder` (the folder itself when `name` is empty),
  /// unless one is kept already.
  void record(int err, const std::string& folder, const std::string& name);
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  std::optional<TreeCopyFailure> get();

 private:
  std::atomic<bool> failed_{false};
  std::mutex lock_;  ///< guards failure_
  std::optional<TreeCopyFailure> failure_;
};

/// Copies the item at host path `from` to host path `to`, which must not exist: folders,
/// regular files with their content, modes, modification times and extended attributes,
/// symbolic links as links (never followed), and named pipes. Returns nothing on success;
/// on failure the first error met, and `to` may hold part of the tree. A few threads share the
/// work, one per processor the process may use, and all have ended when this returns.
std::optional<TreeCopyFailure> copyTree(const std::string& from, const std::string& to);

/// The same with exactly `workers` threads, the calling one included (1: no other thread).
std::optional<TreeCopyFailure> copyTree(const std::string& from, const std::string& to,
                                        unsigned workers);

/// Folders as the unit of work for a few threads, shared by the tree copy and the tree removal:
/// whoever lists a folder hands its subfolders on, so that several folders are worked on at
/// once, and a folder is finished only once everything under it is.
class FolderPool {
 public:
  struct Folder {
    virtual ~Folder() = default;
    Folder* parent = nullptr;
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

  /// Queues `child`, a subfolder of `parent`, which is being listed.
  void add(Folder& parent, std::unique_ptr<Folder> child);

 private:
  void work(Worker& worker);
  void push(Folder* folder);
  Folder* pop();
  void jobDone();

  std::mutex lock_;
  std::condition_variable ready_;
  std::vector<Folder*> queue_;
  size_t unfinished_ = 0;
};

/// The most threads a tree walk uses.
constexpr unsigned kMaxTreeWorkers = 8;

/// How many processors this process may run on.
unsigned usableProcessors();

}  // namespace platform::linux_host
