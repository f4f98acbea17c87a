// The walk that the tree copy and the tree removal share on a Linux host.
#include "platform/linux/tree_walk_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "platform/linux/open_flags_linux.h"
#include "platform/linux/sysroot_linux.h"

namespace platform::linux_host {

Result<std::pair<posix::ScopedFd, std::string>> openParentOf(const std::string& hostPath) {
  std::string path = hostPath;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  const std::string parent =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || isDotOrDotDot(name.c_str())) return Error::fromErrno(EINVAL, "");
  posix::ScopedFd folder(::open(parent.c_str(), kOpenFolderThroughLink));
  if (!folder.valid()) return Error::fromErrno(errno, "");
  return std::pair{std::move(folder), std::move(name)};
}

int openBelow(int top, const std::string& entry, int flags) {
  // Short of PATH_MAX, so that each part is one call.
  constexpr size_t kPart = 3072;
  open_how how{};
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  if (entry.empty()) return ::openat(top, ".", flags | O_CLOEXEC);
  posix::ScopedFd hop;
  size_t at = 0;
  while (at < entry.size()) {
    size_t end = entry.size();
    if (end - at > kPart) {
      end = entry.rfind('/', at + kPart);
      if (end == std::string::npos || end <= at) {
        errno = ENAMETOOLONG;
        return -1;
      }
    }
    const bool last = end == entry.size();
    const std::string part = entry.substr(at, end - at);
    how.flags = static_cast<uint64_t>(last ? flags | O_CLOEXEC : kFolderPath);
    const int fd = sysroot::openat2Retrying(hop.valid() ? hop.get() : top, part.c_str(), how);
    if (fd < 0) return -1;
    if (last) return fd;
    hop.reset(fd);
    at = end + 1;
  }
  errno = EINVAL;
  return -1;
}

std::string joinEntry(const std::string& folder, const char* name) {
  return folder.empty() ? std::string(name) : folder + '/' + name;
}

std::optional<std::string> identityAt(int folder, const char* name) {
  struct statx st {};
  const int flags = AT_SYMLINK_NOFOLLOW | (*name == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(folder, name, flags, STATX_INO | STATX_BTIME, &st) != 0) return std::nullopt;
  const bool born = (st.stx_mask & STATX_BTIME) != 0;
  char text[64];
  std::snprintf(text, sizeof text, "%llu:%lld.%09u", static_cast<unsigned long long>(st.stx_ino),
                born ? static_cast<long long>(st.stx_btime.tv_sec) : 0LL,
                born ? st.stx_btime.tv_nsec : 0u);
  return std::string(text);
}

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

WalkFailure walkFailure(int err, std::string entry) {
  return {std::error_code(err, std::system_category()), std::move(entry)};
}

void FirstFailure::record(int err, const std::string& folder, const std::string& name) {
  const std::lock_guard<std::mutex> guard(lock_);
  if (failure_) return;
  failure_ = walkFailure(err, name.empty() ? folder : joinEntry(folder, name.c_str()));
  failed_.store(true, std::memory_order_relaxed);
}

WalkResult FirstFailure::result() {
  const std::lock_guard<std::mutex> guard(lock_);
  if (failure_) return *failure_;
  return {};
}

void FolderPool::run(std::unique_ptr<Folder> top, Worker& first, unsigned workers,
                     const std::function<std::unique_ptr<Worker>()>& makeWorker) {
  push(top.release());
  std::vector<std::thread> helpers;
  try {
    for (unsigned i = 1; i < workers; ++i) {
      helpers.emplace_back([this, worker = makeWorker()] { work(*worker); });
    }
  } catch (const std::system_error&) {
    // Fewer helpers only make the walk slower.
  }
  work(first);
  for (auto& helper : helpers) helper.join();
}

void FolderPool::add(Folder& parent, std::unique_ptr<Folder> child) {
  child->parent = &parent;
  parent.pending.fetch_add(1, std::memory_order_relaxed);
  push(child.release());
}

void FolderPool::work(Worker& worker) {
  while (Folder* folder = pop()) {
    worker.list(*folder);
    // Drops the folder's claim on itself; the last claim finishes it, and then its parent.
    while (folder && folder->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      const std::unique_ptr<Folder> done(folder);
      worker.finish(*done);
      folder = done->parent;
    }
    jobDone();
  }
}

// The queue of folders to list: last in, first out, so that the walk goes deep before it goes
// wide and only a few folders per worker are open at any time.
void FolderPool::push(Folder* folder) {
  {
    const std::lock_guard<std::mutex> guard(lock_);
    queue_.push_back(folder);
    queued_.store(queue_.size(), std::memory_order_relaxed);
    ++unfinished_;
  }
  ready_.notify_one();
}

/// The next folder, or nothing once every folder has been dealt with.
FolderPool::Folder* FolderPool::pop() {
  std::unique_lock<std::mutex> guard(lock_);
  waiting_.fetch_add(1, std::memory_order_relaxed);
  ready_.wait(guard, [this] { return !queue_.empty() || unfinished_ == 0; });
  waiting_.fetch_sub(1, std::memory_order_relaxed);
  if (queue_.empty()) return nullptr;
  Folder* folder = queue_.back();
  queue_.pop_back();
  queued_.store(queue_.size(), std::memory_order_relaxed);
  return folder;
}

void FolderPool::jobDone() {
  bool allDone = false;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    allDone = --unfinished_ == 0;
  }
  if (allDone) ready_.notify_all();
}

class EntryWalk::Worker : public FolderPool::Worker {
 public:
  explicit Worker(EntryWalk& walk) : walk_(walk) {}

  void list(FolderPool::Folder& folder) override {
    if (walk_.failed()) return;
    std::string failedName;
    if (const int err = visitEntries(folder, failedName)) {
      walk_.failure_.record(err, folder.entry, failedName);
    }
  }

  void finish(FolderPool::Folder& folder) override {
    if (walk_.failed()) return;
    if (const int err = walk_.finishFolder(folder)) walk_.failure_.record(err, folder.entry, "");
  }

 private:
  /// Hands the folder's entries to the walk and queues its subfolders. Returns 0 or an errno
  /// value, with `failedName` naming the entry that failed (empty: the folder itself).
  int visitEntries(FolderPool::Folder& folder, std::string& failedName) {
    // Opened below the top, so that how deep a folder lies never decides how many descriptors
    // are open; closed once its entries are done.
    posix::ScopedFd fd;
    if (const int err = walk_.openFolder(folder.entry, fd)) return err;
    if (!fd.valid()) return 0;
    return forEachEntry(fd.get(), [&](const char* name, mode_t kind, int statError) {
      if (walk_.failed()) return kStopListing;  // another worker failed
      if (statError == 0 && kind == S_IFDIR) {
        auto child = std::make_unique<FolderPool::Folder>();
        child->name = name;
        child->entry = joinEntry(folder.entry, name);
        walk_.pool_.add(folder, std::move(child));
        return 0;
      }
      const int err = walk_.visitEntry(fd.get(), name, kind, statError);
      if (err) failedName = name;
      return err;
    });
  }

  EntryWalk& walk_;
};

WalkResult EntryWalk::walk(unsigned workers) {
  Worker first(*this);
  pool_.run(std::make_unique<FolderPool::Folder>(), first, std::max(1u, workers),
            [this] { return std::make_unique<Worker>(*this); });
  return failure_.result();
}

}  // namespace platform::linux_host
