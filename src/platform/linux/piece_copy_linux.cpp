// Copying one large file in pieces on a Linux host. One thread copies a large file no faster
// than its page cache can be filled, and the digest of it, read back after, doubles that: in
// pieces, a few threads fill it, the digest follows a piece behind, and the disk starts writing
// each piece as soon as it is whole instead of once the file is (measured in bench/).
#include "platform/linux/piece_copy_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/posix/file_descriptor.h"

namespace platform::linux_host {
namespace {

using posix::retryOnInterrupt;

constexpr off_t kPiece = kCopyPiece;
constexpr size_t kBuffer = size_t{256} * 1024;

/// Writes all of `size` bytes at `at`. Returns 0 or an errno value.
int writeAllAt(int fd, const char* bytes, size_t size, off_t at) {
  while (size > 0) {
    const ssize_t n = retryOnInterrupt([&] { return ::pwrite(fd, bytes, size, at); });
    if (n < 0) return errno;
    bytes += n;
    size -= static_cast<size_t>(n);
    at += n;
  }
  return 0;
}

class PieceCopy {
 public:
  PieceCopy(int src, int dst, off_t size, bool inKernel)
      : src_(src),
        dst_(dst),
        size_(size),
        pieces_(static_cast<size_t>((size + kPiece - 1) / kPiece)),
        copied_(pieces_, kPending),
        askedInKernel_(inKernel),
        inKernel_(inKernel) {}

  PieceCopyResult run(const PieceCopyOptions& options) {
    std::vector<std::thread> helpers;
    try {
      const size_t wanted = std::min<size_t>(options.helpers, pieces_ - 1);
      for (size_t i = 0; i < wanted; ++i) helpers.emplace_back([this] { help(); });
    } catch (const std::system_error&) {
      // Fewer helpers only make the copy slower.
    }
    PieceCopyResult result;
    if (options.hasher) {
      result.error = hashInOrder(*options.hasher, result.digest);
      if (result.error) {
        (void)options.hasher->finish();  // starts afresh for the next file
        fail(result.error);
      }
    } else {
      help();
    }
    for (auto& helper : helpers) helper.join();
    const std::lock_guard<std::mutex> guard(lock_);
    result.rangeRefused = askedInKernel_ && !inKernel_.load(std::memory_order_relaxed);
    if (result.error == 0) result.error = error_;
    if (result.error == 0) {
      // A piece cut short is where the source ended: nothing after it is kept.
      for (size_t i = 0; i < pieces_; ++i) {
        if (copied_[i] < pieceSize(i)) {
          if (::ftruncate(dst_, offsetOf(i) + copied_[i]) != 0) result.error = errno;
          break;
        }
      }
    }
    return result;
  }

 private:
  static constexpr off_t kPending = -1;

  off_t offsetOf(size_t piece) const { return static_cast<off_t>(piece) * kPiece; }
  off_t pieceSize(size_t piece) const { return std::min(kPiece, size_ - offsetOf(piece)); }

  /// Copies pieces until none is left or a copy failed.
  void help() {
    std::unique_ptr<char[]> buffer;
    while (copyNext(buffer)) {
    }
  }

  /// Claims the next piece and copies it; false when none was left or the copy has failed.
  bool copyNext(std::unique_ptr<char[]>& buffer) {
    if (failed_.load(std::memory_order_relaxed)) return false;
    const size_t piece = next_.fetch_add(1, std::memory_order_relaxed);
    if (piece >= pieces_) return false;
    off_t done = 0;
    const int err = copyPiece(piece, buffer, done);
    if (err == 0) {
      // Only a hint: the flush before the rename into place is what makes the file durable.
      (void)::sync_file_range(dst_, offsetOf(piece), done, SYNC_FILE_RANGE_WRITE);
    }
    {
      const std::lock_guard<std::mutex> guard(lock_);
      if (err && error_ == 0) error_ = err;
      copied_[piece] = done;
    }
    if (err) failed_.store(true, std::memory_order_relaxed);
    whole_.notify_all();
    return err == 0;
  }

  int copyPiece(size_t piece, std::unique_ptr<char[]>& buffer, off_t& done) {
    const off_t at = offsetOf(piece);
    const off_t size = pieceSize(piece);
    while (done < size && inKernel_.load(std::memory_order_relaxed)) {
      loff_t in = at + done, out = at + done;
      const ssize_t n = retryOnInterrupt([&] {
        return ::copy_file_range(src_, &in, dst_, &out, static_cast<size_t>(size - done), 0);
      });
      if (n > 0) {
        done += n;
        continue;
      }
      if (n == 0) return 0;  // the source ended early
      if (!refusesRangeCopies(errno)) return errno;
      inKernel_.store(false, std::memory_order_relaxed);
    }
    if (done < size && !buffer) buffer.reset(new char[kBuffer]);
    while (done < size) {
      const size_t want = static_cast<size_t>(std::min<off_t>(size - done, kBuffer));
      const ssize_t n =
          retryOnInterrupt([&] { return ::pread(src_, buffer.get(), want, at + done); });
      if (n < 0) return errno;
      if (n == 0) return 0;  // the source ended early
      if (int err = writeAllAt(dst_, buffer.get(), static_cast<size_t>(n), at + done)) return err;
      done += n;
    }
    return 0;
  }

  /// Hashes the pieces in order as each is whole, copying pieces while the next to hash is not.
  int hashInOrder(Sha256& hasher, Sha256Digest& digest) {
    std::unique_ptr<char[]> buffer(new char[kBuffer]);
    std::unique_ptr<char[]> copyBuffer;
    bool ended = false;  // the source's end, or our file's, which nobody but us should cut
    for (size_t piece = 0; piece < pieces_ && !ended; ++piece) {
      off_t copied = kPending;
      while (copied == kPending) {
        {
          std::unique_lock<std::mutex> guard(lock_);
          if (error_) return error_;
          copied = copied_[piece];
          if (copied != kPending) break;
          if (next_.load(std::memory_order_relaxed) >= pieces_) {
            // Every piece is taken: wait for the one to hash.
            whole_.wait(guard, [&] { return error_ != 0 || copied_[piece] != kPending; });
            continue;
          }
        }
        (void)copyNext(copyBuffer);
      }
      // The staged bytes, as a read from the start would find them.
      for (off_t at = 0; at < copied && !ended;) {
        const size_t want = static_cast<size_t>(std::min<off_t>(copied - at, kBuffer));
        const off_t from = offsetOf(piece) + at;
        const ssize_t n = retryOnInterrupt([&] { return ::pread(dst_, buffer.get(), want, from); });
        if (n < 0) return errno;
        ended = n == 0;
        hasher.update(buffer.get(), static_cast<size_t>(n));
        at += n;
      }
      if (copied < pieceSize(piece)) ended = true;  // the source ended here
    }
    digest = hasher.finish();
    return 0;
  }

  void fail(int err) {
    {
      const std::lock_guard<std::mutex> guard(lock_);
      if (error_ == 0) error_ = err;
    }
    failed_.store(true, std::memory_order_relaxed);
  }

  const int src_, dst_;
  const off_t size_;
  const size_t pieces_;
  std::atomic<size_t> next_{0};  ///< the next piece to claim
  std::atomic<bool> failed_{false};
  std::mutex lock_;  ///< guards copied_ and error_
  std::condition_variable whole_;
  std::vector<off_t> copied_;  ///< bytes copied of each piece; kPending until it is done
  int error_ = 0;
  const bool askedInKernel_;
  std::atomic<bool> inKernel_;  ///< until copy_file_range is refused
};

}  // namespace

PieceCopyResult copyInPieces(int src, int dst, off_t size, const PieceCopyOptions& options) {
  if (size <= 0) return {};
  return PieceCopy(src, dst, size, options.inKernel).run(options);
}

}  // namespace platform::linux_host
