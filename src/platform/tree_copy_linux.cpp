// Copying a whole tree on a Linux host, descriptor by descriptor, so that no symbolic link is
// ever followed. File contents are copied inside the kernel: a clone where the file system
// offers one, else copy_file_range, else a plain read and write.
//
// Folders are the unit of work: whoever lists a folder copies its files and links and hands
// its subfolders on, so that a few workers can fill several folders at once (creating entries
// in one folder is serialised by the file system, creating them in different folders is not).
// A folder's own mode and times go on only once everything under it is in place.
#include "platform/tree_copy_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::linux_host {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  /// Closes now and reports the close's own failure (a delayed write error).
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

constexpr int kOpenFile = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;  // never waits on a fifo
constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kCreateFile = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

/// The process's file mode creation mask, read without changing it (umask() would, for a
/// moment, for every thread).
mode_t currentUmask() {
  if (FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status)) {
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    }
    std::fclose(status);
    if (found) return static_cast<mode_t>(mask);
  }
  return 07777;  // unknown: every file gets its mode set explicitly
}

/// A folder being copied. It stays open until everything under it is done, as its subfolders
/// are opened through it and its own mode and times go on last.
struct Folder : FolderPool::Folder {
  std::string name;   ///< in the parent
  std::string entry;  ///< relative to the tree's top; empty for the top itself
  Fd src, dst;
  struct stat st {};
  Folder* parentFolder() const { return static_cast<Folder*>(parent); }
};

class TreeCopier {
 public:
  explicit TreeCopier(unsigned workers) : workers_(std::max(1u, workers)), umask_(currentUmask()) {}

  std::optional<TreeCopyFailure> copyTop(const std::string& from, const std::string& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return treeFailure(errno, "");
    struct stat existing {};
    if (::lstat(to.c_str(), &existing) == 0) return treeFailure(EEXIST, "");
    const auto [fromParent, fromName] = split(from);
    const auto [toParent, toName] = split(to);
    Fd srcDir(::open(fromParent.c_str(), kOpenFolder & ~O_NOFOLLOW));
    if (!srcDir.valid()) return treeFailure(errno, "");
    Fd dstDir(::open(toParent.c_str(), kOpenFolder & ~O_NOFOLLOW));
    if (!dstDir.valid()) return treeFailure(errno, "");

    Worker worker(*this);
    if (!S_ISDIR(st.st_mode)) {
      if (int err = worker.copyLeaf(srcDir.get(), fromName.c_str(), dstDir.get(), toName.c_str(),
                                    st.st_mode)) {
        return treeFailure(err, "");
      }
      return std::nullopt;
    }

    // The top folder's parents are not ours to finish: it is opened here, not by a Folder.
    auto top = std::make_unique<Folder>();
    top->name = toName;
    if (int err = worker.openFolder(srcDir.get(), fromName.c_str(), dstDir.get(), *top)) {
      return treeFailure(err, "");
    }
    pool_.run(std::move(top), worker, workers_,
              [this] { return std::make_unique<Worker>(*this); });
    return failure_.get();
  }

 private:
  /// What one thread needs of its own.
  class Worker : public FolderPool::Worker {
   public:
    explicit Worker(TreeCopier& copier) : copier_(copier) {}

    void list(FolderPool::Folder& pooled) override {
      if (copier_.failure_.failed()) return;  // only released from now on
      auto& folder = static_cast<Folder&>(pooled);
      if (int err = copyEntries(folder)) copier_.failure_.record(err, folder.entry, failedName_);
    }

    void finish(FolderPool::Folder& pooled) override {
      auto& folder = static_cast<Folder&>(pooled);
      if (!copier_.failure_.failed() && folder.dst.valid()) {
        // Its entries changed its times, and a read-only mode would have kept them out.
        if (int err = setModeAndTimes(folder.dst.get(), folder.st)) {
          copier_.failure_.record(err, folder.entry, "");
        }
      }
    }

    /// Opens `src` in `srcDir` as the folder `folder`, makes its copy in `dstDir` and opens it.
    int openFolder(int srcDir, const char* srcName, int dstDir, Folder& folder) {
      folder.src = Fd(::openat(srcDir, srcName, kOpenFolder));
      if (!folder.src.valid()) return errno;
      if (::fstat(folder.src.get(), &folder.st) != 0) return errno;
      if (::mkdirat(dstDir, folder.name.c_str(), 0700) != 0) return errno;
      folder.dst = Fd(::openat(dstDir, folder.name.c_str(), kOpenFolder));
      if (!folder.dst.valid()) return errno;
      return copyXattrs(folder.src.get(), folder.dst.get());
    }

    /// Copies an entry that is not a folder, whose kind `mode` says.
    int copyLeaf(int srcDir, const char* name, int dstDir, const char* dstName, mode_t mode) {
      switch (mode & S_IFMT) {
        case S_IFREG:
          return copyFile(srcDir, name, dstDir, dstName);
        case S_IFLNK:
          return copySymlink(srcDir, name, dstDir, dstName);
        case S_IFIFO:
          return copyFifo(srcDir, name, dstDir, dstName);
        default:
          return ENOTSUP;  // devices and sockets have no place in a bundle
      }
    }

   private:
    /// Copies the folder's files, links and pipes, and queues its subfolders. Returns 0 or an
    /// errno value, with failedName_ naming the entry that failed (empty: the folder itself).
    int copyEntries(Folder& folder) {
      failedName_.clear();
      if (!folder.src.valid()) {  // opened by whoever takes it up, so few are open at once
        if (int err = openFolder(folder.parentFolder()->src.get(), folder.name.c_str(),
                                 folder.parentFolder()->dst.get(), folder)) {
          return err;
        }
      }
      DIR* listing = ::fdopendir(::dup(folder.src.get()));
      if (!listing) return errno;
      const std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
      errno = 0;
      while (const dirent* entry = ::readdir(listing)) {
        const char* name = entry->d_name;
        if (isDotOrDotDot(name)) continue;
        if (copier_.failure_.failed()) return 0;  // another worker failed
        int err = 0;
        mode_t kind = DTTOIF(entry->d_type);
        if (entry->d_type == DT_UNKNOWN) {  // a file system that does not say in its listings
          struct stat st {};
          if (::fstatat(folder.src.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            err = errno;
          }
          kind = st.st_mode & S_IFMT;
        }
        if (err == 0 && kind == S_IFDIR) {
          auto child = std::make_unique<Folder>();
          child->name = name;
          child->entry = joinEntry(folder.entry, name);
          copier_.pool_.add(folder, std::move(child));
        } else if (err == 0) {
          err = copyLeaf(folder.src.get(), name, folder.dst.get(), name, kind);
        }
        if (err) {
          failedName_ = name;
          return err;
        }
        errno = 0;
      }
      return errno;
    }

    int setModeAndTimes(int fd, const struct stat& st) {
      if (::fchmod(fd, st.st_mode & 07777) != 0) return errno;
      const timespec times[2] = {st.st_atim, st.st_mtim};
      return ::futimens(fd, times) == 0 ? 0 : errno;
    }

    int copyFile(int srcDir, const char* srcName, int dstDir, const char* dstName) {
      Fd src(::openat(srcDir, srcName, kOpenFile));
      if (!src.valid()) return errno;
      struct stat st {};
      if (::fstat(src.get(), &st) != 0) return errno;
      if (!S_ISREG(st.st_mode)) return EAGAIN;  // replaced while we copied
      const mode_t mode = st.st_mode & 07777;
      Fd dst(::openat(dstDir, dstName, kCreateFile, mode & 0777));
      if (!dst.valid()) return errno;
      if (int err = copyContent(src.get(), dst.get(), st.st_size)) return err;
      if (int err = copyXattrs(src.get(), dst.get())) return err;
      // The mode given at creation holds unless the umask took bits away; set-id bits go on
      // after the writes, which may clear them.
      if (((mode & copier_.umask_) != 0 || (mode & 07000) != 0) && ::fchmod(dst.get(), mode) != 0) {
        return errno;
      }
      const timespec times[2] = {st.st_atim, st.st_mtim};
      if (::futimens(dst.get(), times) != 0) return errno;
      return dst.close();
    }

    int copySymlink(int srcDir, const char* srcName, int dstDir, const char* dstName) {
      struct stat st {};
      if (::fstatat(srcDir, srcName, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
      if (!S_ISLNK(st.st_mode)) return EAGAIN;  // replaced while we copied
      char target[PATH_MAX + 1];
      const ssize_t n = ::readlinkat(srcDir, srcName, target, sizeof target);
      if (n < 0) return errno;
      if (static_cast<size_t>(n) >= sizeof target) return ENAMETOOLONG;
      target[n] = '\0';
      if (::symlinkat(target, dstDir, dstName) != 0) return errno;
      const timespec times[2] = {st.st_atim, st.st_mtim};
      return ::utimensat(dstDir, dstName, times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    }

    int copyFifo(int srcDir, const char* srcName, int dstDir, const char* dstName) {
      struct stat st {};
      if (::fstatat(srcDir, srcName, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
      if (!S_ISFIFO(st.st_mode)) return EAGAIN;  // replaced while we copied
      if (::mkfifoat(dstDir, dstName, st.st_mode & 07777) != 0) return errno;
      if (::fchmodat(dstDir, dstName, st.st_mode & 07777, 0) != 0) return errno;
      const timespec times[2] = {st.st_atim, st.st_mtim};
      return ::utimensat(dstDir, dstName, times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    }

    /// Copies the extended attributes of `src` to `dst`. A file system without extended
    /// attributes at either end is not a failure.
    int copyXattrs(int src, int dst) {
      // One call for the common case, a file with no attributes or a short list of them.
      char small[1024];
      ssize_t listSize = ::flistxattr(src, small, sizeof small);
      const char* list = small;
      if (listSize < 0 && errno == ERANGE) {
        listSize = ::flistxattr(src, nullptr, 0);
        if (listSize >= 0) {
          names_.resize(static_cast<size_t>(listSize));
          listSize = ::flistxattr(src, names_.data(), names_.size());
          list = names_.data();
        }
      }
      if (listSize < 0) return errno == ENOTSUP ? 0 : errno;
      for (ssize_t at = 0; at < listSize;) {
        const char* name = list + at;
        at += static_cast<ssize_t>(std::char_traits<char>::length(name)) + 1;
        ssize_t size = ::fgetxattr(src, name, nullptr, 0);
        if (size < 0) return errno;
        value_.resize(static_cast<size_t>(size));
        size = ::fgetxattr(src, name, value_.data(), value_.size());
        if (size < 0) return errno;
        if (::fsetxattr(dst, name, value_.data(), static_cast<size_t>(size), 0) != 0) {
          if (errno == ENOTSUP) return 0;
          return errno;
        }
      }
      return 0;
    }

    int copyContent(int src, int dst, off_t size) {
      if (size == 0) return 0;
      if (!copier_.cloneRefused_.load(std::memory_order_relaxed)) {
        if (::ioctl(dst, FICLONE, src) == 0) return 0;
        if (errno == EOPNOTSUPP || errno == ENOTTY || errno == EXDEV || errno == EINVAL ||
            errno == ENOSYS) {
          copier_.cloneRefused_.store(true, std::memory_order_relaxed);  // no use asking again
        }
      }
      if (copier_.rangeRefused_.load(std::memory_order_relaxed)) return copyByReading(src, dst);
      off_t done = 0;
      while (done < size) {
        const ssize_t n = ::copy_file_range(src, nullptr, dst, nullptr,
                                            static_cast<size_t>(size - done), 0);
        if (n > 0) {
          done += n;
          continue;
        }
        if (n == 0) return 0;  // the file shrank while we copied it
        if (errno == EINTR) continue;
        if (done == 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP ||
                          errno == EINVAL)) {
          copier_.rangeRefused_.store(true, std::memory_order_relaxed);
          return copyByReading(src, dst);
        }
        return errno;
      }
      return 0;
    }

    int copyByReading(int src, int dst) {
      constexpr size_t kBuffer = 256 * 1024;
      if (!buffer_) buffer_.reset(new char[kBuffer]);
      for (;;) {
        const ssize_t n = ::read(src, buffer_.get(), kBuffer);
        if (n == 0) return 0;
        if (n < 0) {
          if (errno == EINTR) continue;
          return errno;
        }
        for (ssize_t written = 0; written < n;) {
          const ssize_t w = ::write(dst, buffer_.get() + written, static_cast<size_t>(n - written));
          if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
          }
          written += w;
        }
      }
    }

    TreeCopier& copier_;
    std::string failedName_;
    std::vector<char> names_, value_;
    std::unique_ptr<char[]> buffer_;
  };

  static std::pair<std::string, std::string> split(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
  }

  const unsigned workers_;
  const mode_t umask_;
  std::atomic<bool> cloneRefused_{false};
  std::atomic<bool> rangeRefused_{false};
  FirstFailure failure_;
  FolderPool pool_;
};

}  // namespace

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
    ++unfinished_;
  }
  ready_.notify_one();
}

/// The next folder, or nothing once every folder has been dealt with.
FolderPool::Folder* FolderPool::pop() {
  std::unique_lock<std::mutex> guard(lock_);
  ready_.wait(guard, [this] { return !queue_.empty() || unfinished_ == 0; });
  if (queue_.empty()) return nullptr;
  Folder* folder = queue_.back();
  queue_.pop_back();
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

unsigned usableProcessors() {
  cpu_set_t usable;
  return ::sched_getaffinity(0, sizeof usable, &usable) == 0
             ? static_cast<unsigned>(CPU_COUNT(&usable))
             : std::max(1u, std::thread::hardware_concurrency());
}

TreeCopyFailure treeFailure(int err, std::string entry) {
  return {std::error_code(err, std::system_category()), std::move(entry)};
}

std::string joinEntry(const std::string& folder, const char* name) {
  return folder.empty() ? std::string(name) : folder + '/' + name;
}

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

void FirstFailure::record(int err, const std::string& folder, const std::string& name) {
  const std::lock_guard<std::mutex> guard(lock_);
  if (failure_) return;
  failure_ = treeFailure(err, name.empty() ? folder : joinEntry(folder, name.c_str()));
  failed_.store(true, std::memory_order_relaxed);
}

std::optional<TreeCopyFailure> FirstFailure::get() {
  const std::lock_guard<std::mutex> guard(lock_);
  return failure_;
}

std::optional<TreeCopyFailure> copyTree(const std::string& from, const std::string& to,
                                        unsigned workers) {
  return TreeCopier(workers).copyTop(from, to);
}

std::optional<TreeCopyFailure> copyTree(const std::string& from, const std::string& to) {
  // Making and filling files costs processor time in the kernel, and folders in different
  // places do not contend: one worker per processor we may use, up to a few, pays off even
  // for a tree of small files (measured in bench/).
  return copyTree(from, to, std::clamp(usableProcessors(), 1u, kMaxTreeWorkers));
}

}  // namespace platform::linux_host
