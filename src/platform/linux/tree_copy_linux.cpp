// Copying a whole tree on a Linux host, descriptor by descriptor, so that no symbolic link is
// ever followed. File contents are copied inside the kernel with copy_file_range, else by a
// plain read and write; never cloned from the source. Where the destination's file system
// clones (one probe per copy, on files of its own that have no name), copy_file_range could
// clone too, so the source's bytes go through our buffers instead, and a file the reused tree
// holds unchanged is cloned from there, its bytes compared with the source's: read under a read
// lease that shows nobody changed them until the clone was made, or else read from the clone.
//
// Folders are the unit of work: whoever lists a folder copies its files and links and hands
// its subfolders on, so that a few workers can fill several folders at once (creating entries
// in one folder is serialised by the file system, creating them in different folders is not).
// Making and filling files costs processor time in the kernel, so one worker per processor we may
// use, up to a few (processorWorkers()), pays off even for a tree of small files (measured in
// bench/). While a worker waits with nothing queued, whoever lists a folder hands it a share of
// that folder's files, and a large file is copied in pieces (piece_copy_linux.h): an update
// whose bytes lie in a few large files in one folder is not left to one worker.
// A folder's own mode and times go on only once everything under it is in place, and so does
// the owner it is given: until then only we may change what is in it.
//
// Each file's write-back is started on two threads of their own as soon as the file is written,
// so that the disk is at work while the rest is copied, checked and flushed, and the copy's
// workers never wait on the disk's queue (measured in bench/). A copy asked to remember digests
// reads each file back from what it wrote, which is in the page cache, and hashes it.
#include "platform/linux/tree_copy_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/linux/copied_digests_linux.h"
#include "platform/linux/host_linux.h"
#include "platform/linux/open_flags_linux.h"
#include "platform/linux/piece_copy_linux.h"
#include "platform/linux/signing_key_openssl.h"
#include "platform/posix/file_descriptor.h"

namespace platform::linux_host {
namespace {

using posix::retryOnInterrupt;
using posix::ScopedFd;

/// The mask of a "Umask:\t0022" line of /proc/self/status, or nothing for another line.
std::optional<mode_t> umaskOf(std::string_view line) {
  constexpr std::string_view kField = "Umask:";
  if (line.substr(0, kField.size()) != kField) return std::nullopt;
  line.remove_prefix(kField.size());
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  unsigned mask = 0;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), mask, 8);
  if (error != std::errc() || end != line.data() + line.size() || mask > 07777) return std::nullopt;
  return static_cast<mode_t>(mask);
}

/// The process's file mode creation mask, read without changing it (umask() would, for a
/// moment, for every thread).
mode_t currentUmask() {
  if (FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    std::optional<mode_t> mask;
    while (!mask && std::fgets(line, sizeof line, status)) mask = umaskOf(line);
    (void)std::fclose(status);
    if (mask) return *mask;
  }
  return 07777;  // unknown: every file gets its mode set explicitly
}

/// Whether an error of a clone says that these two files could never be clones of each other.
bool refusesClones(int err) {
  return err == EOPNOTSUPP || err == ENOTTY || err == EXDEV || err == EINVAL || err == ENOSYS;
}

/// What a probe found the destination's file system can do.
enum class Cloning {
  kNo,       ///< no clones there: copy_file_range copies
  kYes,      ///< files there can be clones of each other
  kUnknown,  ///< the probe could not tell: taken as kYes for the source, as kNo for reuse
};

/// Whether files made in `folder` can be clones of other files there: one clone tried between
/// two empty files of our own that have no name and go when closed, so that nothing is written
/// and nothing is left, whatever stops the process.
Cloning probeCloning(int folder) {
  constexpr int kNameless = O_TMPFILE | O_RDWR | O_CLOEXEC;
  const ScopedFd from(::openat(folder, ".", kNameless, 0600));
  if (!from.valid()) return Cloning::kUnknown;
  const ScopedFd to(::openat(folder, ".", kNameless, 0600));
  if (!to.valid()) return Cloning::kUnknown;
  if (::ioctl(to.get(), FICLONE, from.get()) == 0) return Cloning::kYes;
  return refusesClones(errno) ? Cloning::kNo : Cloning::kUnknown;
}

/// Reads up to `size` bytes at `at` into `buffer`, fewer only at the end of the file, and says
/// how many in `done`. Returns 0 or an errno value.
int readAt(int fd, char* buffer, size_t size, off_t at, size_t& done) {
  done = 0;
  while (done < size) {
    const ssize_t n = retryOnInterrupt(
        [&] { return ::pread(fd, buffer + done, size - done, at + static_cast<off_t>(done)); });
    if (n < 0) return errno;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return 0;
}

/// A folder being copied: its copy is made as soon as its parent's listing comes upon it; it
/// is opened, at both ends, only while its own entries are copied, and again when everything
/// under it is done, for its mode and times.
struct Folder : FolderPool::Folder {
  struct stat st {};  ///< the source folder's, once it has been listed
  bool listed = false;
  /// A share of a folder's files, listed by one worker and handed to another that waits:
  /// their names in the folder at `entry`, which this is no more than.
  bool share = false;
  std::vector<std::string> files;
};

/// Starts the write-back of files handed over and closes them, on threads of its own. A file
/// handed over while many wait stays with the caller.
class WriteBackStarter {
 public:
  WriteBackStarter() {
    for (unsigned i = 0; i < kThreads; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~WriteBackStarter() { finish(); }
  WriteBackStarter(const WriteBackStarter&) = delete;
  WriteBackStarter& operator=(const WriteBackStarter&) = delete;

  /// Takes `file` (which is then released) unless too many wait; false when the caller keeps it.
  bool take(ScopedFd& file) {
    {
      const std::lock_guard<std::mutex> guard(lock_);
      if (closing_ || waiting_.size() >= kMaxWaiting) return false;
      waiting_.push_back(file.release());
    }
    ready_.notify_one();
    return true;
  }

  /// Waits until every file taken is closed. Returns 0, or the errno value of the first close
  /// that failed.
  int finish() {
    {
      const std::lock_guard<std::mutex> guard(lock_);
      closing_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    return closeError_;
  }

 private:
  static constexpr unsigned kThreads = 2;  // enough to keep ahead of the copy's workers
  static constexpr size_t kMaxWaiting = 256;

  void serve() {
    for (;;) {
      std::unique_lock<std::mutex> guard(lock_);
      ready_.wait(guard, [this] { return !waiting_.empty() || closing_; });
      if (waiting_.empty()) return;
      ScopedFd file(waiting_.front());
      waiting_.pop_front();
      guard.unlock();
      // Only a hint: the flush before the rename into place is what makes the file durable.
      (void)::sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
      if (const int err = file.close()) {
        guard.lock();
        if (closeError_ == 0) closeError_ = err;
      }
    }
  }

  std::mutex lock_;  ///< guards waiting_, closing_ and closeError_
  std::condition_variable ready_;
  std::deque<int> waiting_;
  bool closing_ = false;
  int closeError_ = 0;
  std::vector<std::thread> threads_;
};

class TreeCopier {
 public:
  TreeCopier(unsigned workers, const CopyOptions& options)
      : workers_(std::max(1u, workers)),
        umask_(currentUmask()),
        owner_(options.owner),
        digests_(options.digests),
        intoEmptyFolder_(options.intoEmptyFolder),
        reuseFrom_(options.reuseFrom) {}

  WalkResult copyTop(const ItemAt& from, const ItemAt& to) {
    struct stat st {};
    if (::fstatat(from.folder, from.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return walkFailure(errno, "");
    }
    struct stat existing {};
    if (intoEmptyFolder_) {
      if (!S_ISDIR(st.st_mode)) return walkFailure(ENOTDIR, "");
    } else if (::fstatat(to.folder, to.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
      return walkFailure(EEXIST, "");
    }
    if (digests_) digests_->clear();
    Worker worker(*this);
    if (!S_ISDIR(st.st_mode)) {
      cloning_ = probeCloning(to.folder);
      int err =
          worker.copyLeaf(from.folder, from.name.c_str(), to.folder, to.name.c_str(), st.st_mode);
      if (const int closed = writeBack_.finish(); err == 0) err = closed;
      if (err) return walkFailure(err, "");
      return {};
    }

    // The two tops stay open for the whole walk: every folder is opened below them.
    srcTop_.reset(::openat(from.folder, from.name.c_str(), kOpenFolder));
    if (!srcTop_.valid()) return walkFailure(errno, "");
    if (!intoEmptyFolder_ && ::mkdirat(to.folder, to.name.c_str(), 0700) != 0) {
      return walkFailure(errno, "");
    }
    dstTop_.reset(::openat(to.folder, to.name.c_str(), kOpenFolder));
    if (!dstTop_.valid()) return walkFailure(errno, "");
    if (intoEmptyFolder_) {
      // Only a folder with nothing in it: the copy must be all that is in it once done.
      const int err =
          forEachEntry(dstTop_.get(), [](const char*, mode_t, int) { return ENOTEMPTY; });
      if (err) return walkFailure(err, "");
    }
    struct stat top {};
    if (::fstat(dstTop_.get(), &top) != 0) return walkFailure(errno, "");
    if (owner_ && isMadeWith(*owner_, top)) owner_.reset();  // nothing to change anywhere
    cloning_ = probeCloning(dstTop_.get());
    struct stat reused {};
    reuse_.store(reuseFrom_ >= 0 && cloning_ == Cloning::kYes &&
                     ::fstat(reuseFrom_, &reused) == 0 && S_ISDIR(reused.st_mode) &&
                     reused.st_dev == top.st_dev,
                 std::memory_order_relaxed);
    pool_.run(std::make_unique<Folder>(), worker, workers_,
              [this] { return std::make_unique<Worker>(*this); });
    if (const int err = writeBack_.finish(); err != 0 && !failure_.failed()) {
      return walkFailure(err, "");  // a file's close, which names no entry
    }
    return failure_.result();
  }

 private:
  /// What one thread needs of its own.
  class Worker : public FolderPool::Worker {
   public:
    explicit Worker(TreeCopier& copier) : copier_(copier) {}

    void list(FolderPool::Folder& pooled) override {
      if (copier_.failure_.failed()) return;  // only released from now on
      auto& folder = static_cast<Folder&>(pooled);
      const int err = folder.share ? copyShare(folder) : copyEntries(folder);
      if (err) copier_.failure_.record(err, folder.entry, failedName_);
    }

    void finish(FolderPool::Folder& pooled) override {
      auto& folder = static_cast<Folder&>(pooled);
      if (copier_.failure_.failed() || !folder.listed) return;
      // Its entries changed its times, and a read-only mode would have kept them out.
      const ScopedFd dst(openBelow(copier_.dstTop_.get(), folder.entry, kOpenFolder));
      const int err = !dst.valid() ? errno : setModeAndTimes(dst.get(), folder.st);
      if (err) copier_.failure_.record(err, folder.entry, "");
    }

    /// Copies an entry that is not a folder, whose kind `mode` says; a file from `reuseDir`
    /// (-1: none), the same folder of the reused tree, where it can.
    int copyLeaf(int srcDir, const char* name, int dstDir, const char* dstName, mode_t mode,
                 int reuseDir = -1) {
      switch (mode & S_IFMT) {
        case S_IFREG: return copyFile(srcDir, name, dstDir, dstName, reuseDir);
        case S_IFLNK: return copySymlink(srcDir, name, dstDir, dstName);
        case S_IFIFO: return copyFifo(srcDir, name, dstDir, dstName);
        default: return ENOTSUP;  // devices and sockets have no place in a bundle
      }
    }

   private:
    /// Copies the folder's files, links and pipes, and queues its subfolders. Returns 0 or an
    /// errno value, with failedName_ naming the entry that failed (empty: the folder itself).
    int copyEntries(Folder& folder) {
      failedName_.clear();
      // Both ends are opened below the tops, so that how deep a folder lies never decides how
      // many descriptors are open; both go once its entries are copied.
      const ScopedFd src(openBelow(copier_.srcTop_.get(), folder.entry, kOpenFolder));
      if (!src.valid()) return errno;
      const ScopedFd dst(openBelow(copier_.dstTop_.get(), folder.entry, kOpenFolder));
      if (!dst.valid()) return errno;
      if (::fstat(src.get(), &folder.st) != 0) return errno;
      folder.listed = true;
      if (int err = copyXattrs(src.get(), dst.get())) return err;
      // The same folder of the reused tree, if there is one: a folder missing there, or a link,
      // only means that nothing in it is reused.
      const ScopedFd reuse(copier_.reuse_.load(std::memory_order_relaxed)
                               ? openBelow(copier_.reuseFrom_, folder.entry, kOpenFolder)
                               : -1);
      // Files go to a share for another worker while one waits with nothing to do (a folder
      // of a few large files, or of many, would otherwise be copied by one worker alone).
      std::unique_ptr<Folder> share;
      const int err = forEachEntry(src.get(), [&](const char* name, mode_t kind, int statError) {
        if (copier_.failure_.failed()) return kStopListing;  // another worker failed
        int err = statError;
        if (err == 0 && kind == S_IFDIR) {
          // Made here, while its parent is open; filled by whoever takes it up.
          if (::mkdirat(dst.get(), name, 0700) != 0) {
            err = errno;
          } else {
            auto child = std::make_unique<Folder>();
            child->name = name;
            child->entry = joinEntry(folder.entry, name);
            copier_.pool_.add(folder, std::move(child));
          }
        } else if (err == 0 && kind == S_IFREG && (share || copier_.pool_.workerWaits())) {
          if (!share) {
            share = std::make_unique<Folder>();
            share->share = true;
            share->entry = folder.entry;
          }
          share->files.emplace_back(name);
          if (share->files.size() == kShareFiles) copier_.pool_.add(folder, std::move(share));
        } else if (err == 0) {
          err = copyLeaf(src.get(), name, dst.get(), name, kind, reuse.get());
        }
        if (err) failedName_ = name;
        return err;
      });
      if (err || !share) return err;
      return copyFiles(src.get(), dst.get(), reuse.get(), share->files);
    }

    /// Copies a share of a folder's files that another worker listed.
    int copyShare(const Folder& share) {
      failedName_.clear();
      const ScopedFd src(openBelow(copier_.srcTop_.get(), share.entry, kOpenFolder));
      if (!src.valid()) return errno;
      const ScopedFd dst(openBelow(copier_.dstTop_.get(), share.entry, kOpenFolder));
      if (!dst.valid()) return errno;
      const ScopedFd reuse(copier_.reuse_.load(std::memory_order_relaxed)
                               ? openBelow(copier_.reuseFrom_, share.entry, kOpenFolder)
                               : -1);
      return copyFiles(src.get(), dst.get(), reuse.get(), share.files);
    }

    /// Copies the regular files `names` of the folder `srcDir` to `dstDir`, reusing from
    /// `reuseDir` where it can; stops at the first failure, which failedName_ names.
    int copyFiles(int srcDir, int dstDir, int reuseDir, const std::vector<std::string>& names) {
      for (const auto& name : names) {
        if (copier_.failure_.failed()) return 0;  // another worker failed
        if (int err = copyFile(srcDir, name.c_str(), dstDir, name.c_str(), reuseDir)) {
          failedName_ = name;
          return err;
        }
      }
      return 0;
    }

    int setModeAndTimes(int fd, const struct stat& st) {
      if (copier_.owner_ && ::fchown(fd, copier_.owner_->user, copier_.owner_->group) != 0) {
        return errno;
      }
      if (::fchmod(fd, st.st_mode & 07777) != 0) return errno;
      const timespec times[2] = {st.st_atim, st.st_mtim};
      return ::futimens(fd, times) == 0 ? 0 : errno;
    }

    int copyFile(int srcDir, const char* srcName, int dstDir, const char* dstName, int reuseDir) {
      ScopedFd src(::openat(srcDir, srcName, kOpenFile));
      if (!src.valid()) return errno;
      struct stat st {};
      if (::fstat(src.get(), &st) != 0) return errno;
      if (!S_ISREG(st.st_mode)) return EAGAIN;  // replaced while we copied
      const mode_t mode = st.st_mode & 07777;
      ScopedFd dst(::openat(dstDir, dstName, kCreateFileToReadBack, mode & 0777));
      if (!dst.valid()) return errno;
      // Given away before its attributes and mode: a change of owner would drop both a file
      // capability and set-id bits.
      if (copier_.owner_ && ::fchown(dst.get(), copier_.owner_->user, copier_.owner_->group) != 0) {
        return errno;
      }
      Sha256Digest digest{};
      bool reused = false;
      if (reuseDir >= 0 && st.st_size > 0) {
        if (int err = reuseIfSame(reuseDir, srcName, src.get(), st, dst.get(), digest, reused)) {
          return err;
        }
      }
      if (!reused && st.st_size >= kPieceCopyFrom && copier_.workers_ > 1 &&
          copier_.pieceCopies_.take()) {
        const int err = copyLarge(src.get(), dst.get(), st.st_size, digest);
        copier_.pieceCopies_.give();
        if (err) return err;
      } else if (!reused) {
        if (int err = copyContent(src.get(), dst.get(), st.st_size)) return err;
        if (copier_.digests_) {
          if (int err = hashWritten(dst.get(), digest)) return err;
        }
      }
      if (int err = copyXattrs(src.get(), dst.get())) return err;
      // The mode given at creation holds unless the umask took bits away; set-id bits go on
      // after the writes, which may clear them.
      if (((mode & copier_.umask_) != 0 || (mode & 07000) != 0) && ::fchmod(dst.get(), mode) != 0) {
        return errno;
      }
      const timespec times[2] = {st.st_atim, st.st_mtim};
      if (::futimens(dst.get(), times) != 0) return errno;
      if (copier_.digests_) {
        struct stat copied {};  // after its last change, which moved its change time on
        if (::fstat(dst.get(), &copied) != 0) return errno;
        copier_.digests_->remember(copied, digest);
      }
      if (copier_.writeBack_.take(dst)) return 0;
      return dst.close();
    }

    /// Makes `dst`, a new empty file, a clone of the file `name` of the reused folder `reuseDir`
    /// when that is a regular file of the source's size and permission bits (`st`) whose bytes
    /// equal the source's; `reused` says whether it did. The bytes compared are those the clone
    /// holds: read from the reused file under a lease that no writer broke until the clone was
    /// made, or else read back from the clone. The digest, when asked for, is of those bytes.
    /// Returns 0 or an errno value; a file not reused is left empty for the caller to write.
    int reuseIfSame(int reuseDir, const char* name, int src, const struct stat& st, int dst,
                    Sha256Digest& digest, bool& reused) {
      reused = false;
      if (!copier_.reuse_.load(std::memory_order_relaxed)) return 0;
      struct stat old {};
      if (::fstatat(reuseDir, name, &old, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(old.st_mode) ||
          old.st_size != st.st_size || (old.st_mode & 07777) != (st.st_mode & 07777)) {
        return 0;  // nothing to reuse: written
      }
      const ScopedFd installed(::openat(reuseDir, name, kOpenFile));
      struct stat opened {};
      if (!installed.valid() || ::fstat(installed.get(), &opened) != 0 ||
          opened.st_ino != old.st_ino || opened.st_dev != old.st_dev) {
        return 0;  // replaced while we looked
      }
      Sha256Digest* const wanted = copier_.digests_ ? &digest : nullptr;
      bool same = false;
      const bool leased = takeReadLease(installed.get());
      if (leased) {
        // Nobody has the file open for writing, and whoever opens it so, or cuts it short,
        // breaks the lease: while it holds, the file's bytes are the ones read, most often
        // from the page cache, where the clone's would come from the disk.
        if (compareWith(src, installed.get(), wanted, same) != 0 || !same) {
          (void)::fcntl(installed.get(), F_SETLEASE, F_UNLCK);
          return 0;
        }
      }
      const bool cloned = ::ioctl(dst, FICLONE, installed.get()) == 0;
      const int cloneError = errno;
      const bool held = leased && ::fcntl(installed.get(), F_GETLEASE) == F_RDLCK;
      if (leased) (void)::fcntl(installed.get(), F_SETLEASE, F_UNLCK);
      if (!cloned) {
        if (refusesClones(cloneError)) copier_.reuse_.store(false, std::memory_order_relaxed);
        return 0;
      }
      if (!held) {
        // The clone holds what the reused file held at that moment: only the clone, which
        // nobody else can reach, tells what that was.
        if (int err = compareWith(src, dst, wanted, same)) return err;
        if (!same) return ::ftruncate(dst, 0) == 0 ? 0 : errno;
      }
      reused = true;
      return 0;
    }

    /// A read lease on `fd`, open for reading only, when the file system and this process's
    /// rights allow one and nobody has the file open for writing. A break of it is told by
    /// SIGURG, which is ignored unless caught, rather than SIGIO, which would end the process.
    static bool takeReadLease(int fd) {
      return ::fcntl(fd, F_SETSIG, SIGURG) == 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    }

    /// Compares the file at `other` with the source at `src`, reading both from the start, and
    /// hashes the bytes of `other` into `digest` when given. `same` says whether every byte and
    /// the length matched. Returns 0 or an errno value.
    int compareWith(int src, int other, Sha256Digest* digest, bool& same) {
      same = false;
      if (!buffer_) buffer_.reset(new char[kBuffer]);
      if (digest && !hasher_) hasher_ = std::make_unique<Sha256>();
      constexpr size_t kHalf = kBuffer / 2;
      char* const source = buffer_.get();
      char* const theirs = buffer_.get() + kHalf;
      (void)::posix_fadvise(other, 0, 0, POSIX_FADV_SEQUENTIAL);
      for (off_t at = 0;;) {
        size_t a = 0, b = 0;
        if (int err = readAt(src, source, kHalf, at, a)) return err;
        if (int err = readAt(other, theirs, kHalf, at, b)) return err;
        if (a != b || std::memcmp(source, theirs, a) != 0) {
          if (digest) (void)hasher_->finish();  // starts afresh for the next file
          return 0;
        }
        if (a == 0) break;
        if (digest) hasher_->update(theirs, b);
        at += static_cast<off_t>(a);
      }
      if (digest) *digest = hasher_->finish();
      same = true;
      return 0;
    }

    /// Reads back the file just written at `fd` and hashes it: the staged bytes, whatever the
    /// source did meanwhile.
    int hashWritten(int fd, Sha256Digest& digest) {
      if (!hasher_) hasher_ = std::make_unique<Sha256>();
      if (!buffer_) buffer_.reset(new char[kBuffer]);
      for (off_t at = 0;;) {
        size_t n = 0;
        if (int err = readAt(fd, buffer_.get(), kBuffer, at, n)) return err;
        hasher_->update(buffer_.get(), n);
        if (n < kBuffer) break;  // the end of the file
        at += static_cast<off_t>(n);
      }
      digest = hasher_->finish();
      return 0;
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
      if (int err = giveAway(dstDir, dstName)) return err;
      const timespec times[2] = {st.st_atim, st.st_mtim};
      return ::utimensat(dstDir, dstName, times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    }

    int copyFifo(int srcDir, const char* srcName, int dstDir, const char* dstName) {
      struct stat st {};
      if (::fstatat(srcDir, srcName, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
      if (!S_ISFIFO(st.st_mode)) return EAGAIN;  // replaced while we copied
      if (::mkfifoat(dstDir, dstName, st.st_mode & 07777) != 0) return errno;
      if (int err = giveAway(dstDir, dstName)) return err;
      if (::fchmodat(dstDir, dstName, st.st_mode & 07777, 0) != 0) return errno;
      const timespec times[2] = {st.st_atim, st.st_mtim};
      return ::utimensat(dstDir, dstName, times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    }

    /// Gives the item just made at `name` in `dstDir` (a folder only we may change) the
    /// copy's owner, if it has one; a link itself, never what it leads to.
    int giveAway(int dstDir, const char* name) {
      if (!copier_.owner_) return 0;
      return ::fchownat(dstDir, name, copier_.owner_->user, copier_.owner_->group,
                        AT_SYMLINK_NOFOLLOW) == 0
                 ? 0
                 : errno;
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
      // copy_file_range clones where it can, and nothing may be cloned from the source.
      if (copier_.cloning_ != Cloning::kNo ||
          copier_.rangeRefused_.load(std::memory_order_relaxed)) {
        return copyByReading(src, dst);
      }
      off_t done = 0;
      while (done < size) {
        const ssize_t n = retryOnInterrupt([&] {
          return ::copy_file_range(src, nullptr, dst, nullptr, static_cast<size_t>(size - done), 0);
        });
        if (n > 0) {
          done += n;
          continue;
        }
        if (n == 0) return 0;  // the file shrank while we copied it
        if (done == 0 && refusesRangeCopies(errno)) {
          copier_.rangeRefused_.store(true, std::memory_order_relaxed);
          return copyByReading(src, dst);
        }
        return errno;
      }
      return 0;
    }

    /// Copies a large file in pieces over a few threads of its own, hashing what it wrote
    /// behind them when the copy keeps digests.
    int copyLarge(int src, int dst, off_t size, Sha256Digest& digest) {
      if (copier_.digests_ && !hasher_) hasher_ = std::make_unique<Sha256>();
      const auto copied = copyInPieces(
          src, dst, size,
          {.helpers = std::min(copier_.workers_ - 1, kPieceHelpers),
           // copy_file_range clones where it can, and nothing may be cloned from the source.
           .inKernel = copier_.cloning_ == Cloning::kNo &&
                       !copier_.rangeRefused_.load(std::memory_order_relaxed),
           .hasher = copier_.digests_ ? hasher_.get() : nullptr});
      if (copied.rangeRefused) copier_.rangeRefused_.store(true, std::memory_order_relaxed);
      digest = copied.digest;
      return copied.error;
    }

    int copyByReading(int src, int dst) {
      if (!buffer_) buffer_.reset(new char[kBuffer]);
      for (;;) {
        const ssize_t n = retryOnInterrupt([&] { return ::read(src, buffer_.get(), kBuffer); });
        if (n == 0) return 0;
        if (n < 0) return errno;
        if (int err = posix::writeAll(dst, {buffer_.get(), static_cast<size_t>(n)})) return err;
      }
    }

    static constexpr size_t kBuffer = size_t{256} * 1024;
    /// Threads that copy a large file's pieces beside its worker: with the worker hashing
    /// behind them, a few keep ahead of it.
    static constexpr unsigned kPieceHelpers = 3;
    /// Files in a share handed to a waiting worker: enough to be worth the hand-over, few
    /// enough that a folder's files spread over the workers.
    static constexpr size_t kShareFiles = 8;

    TreeCopier& copier_;
    std::string failedName_;
    std::vector<char> names_, value_;
    std::unique_ptr<char[]> buffer_;
    std::unique_ptr<Sha256> hasher_;
  };

  /// Whether every item made below `top`, a folder just made, gets `owner` by itself: made by
  /// that user, in a folder of that group that passes it on or by a process of that group.
  static bool isMadeWith(const ItemOwner& owner, const struct stat& top) {
    return top.st_uid == owner.user && top.st_gid == owner.group && owner.user == ::geteuid() &&
           (owner.group == ::getegid() || (top.st_mode & S_ISGID) != 0);
  }

  const unsigned workers_;
  const mode_t umask_;
  std::optional<ItemOwner> owner_;        ///< given to every item made, when set
  CopiedDigests::Record* const digests_;  ///< what the copy's digests go into, when set
  const bool intoEmptyFolder_;
  const int reuseFrom_;                  ///< the reused tree's top folder (the caller's), or -1
  ScopedFd srcTop_, dstTop_;             ///< the top folders, open for the whole walk
  Cloning cloning_ = Cloning::kUnknown;  ///< set before any file is copied
  std::atomic<bool> reuse_{false};       ///< until a clone from reuseFrom_ is refused
  std::atomic<bool> rangeRefused_{false};
  /// Large files copied in pieces at once: a few, so that their threads and buffers stay few
  /// (the others are copied whole, each by its worker).
  class Slots {
   public:
    bool take() {
      if (used_.fetch_add(1, std::memory_order_relaxed) < kMaxPieceCopies) return true;
      give();
      return false;
    }
    void give() { used_.fetch_sub(1, std::memory_order_relaxed); }

   private:
    static constexpr unsigned kMaxPieceCopies = 2;
    std::atomic<unsigned> used_{0};
  } pieceCopies_;
  FirstFailure failure_;
  WriteBackStarter writeBack_;
  FolderPool pool_;
};

}  // namespace

WalkResult copyTree(const ItemAt& from, const ItemAt& to, unsigned workers,
                    const CopyOptions& options) {
  return TreeCopier(workers, options).copyTop(from, to);
}

WalkResult copyTree(const std::string& from, const std::string& to, unsigned workers) {
  auto fromParent = openParentOf(from);
  if (!fromParent) return WalkFailure{fromParent.error().code(), ""};
  auto toParent = openParentOf(to);
  if (!toParent) return WalkFailure{toParent.error().code(), ""};
  if (workers == 0) workers = processorWorkers();
  return copyTree({fromParent.value().first.get(), fromParent.value().second},
                  {toParent.value().first.get(), toParent.value().second}, workers);
}

}  // namespace platform::linux_host
