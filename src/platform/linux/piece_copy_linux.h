// Copying one large file in pieces on a Linux host. Private to the Linux platform layer.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>

#include "platform/linux/signing_key_openssl.h"

namespace platform::linux_host {

/// How a file is copied in pieces.
struct PieceCopyOptions {
  /// Threads that copy pieces beside the calling one (fewer when they cannot be started or
  /// there are fewer pieces).
  unsigned helpers = 0;
  /// Pieces are copied inside the kernel (copy_file_range), else read into our buffers and
  /// written. A refusal of copy_file_range turns that piece and the rest to reading and is
  /// told in `rangeRefused`.
  bool inKernel = false;
  /// When set, the bytes written are read back in order, behind the copy, and hashed here.
  Sha256* hasher = nullptr;
};

/// What a copy in pieces did.
struct PieceCopyResult {
  int error = 0;              ///< 0 or the errno value of the first failure
  bool rangeRefused = false;  ///< copy_file_range was refused for these two files
  Sha256Digest digest{};      ///< of the bytes written, when a hasher was given
};

/// Whether copy_file_range's error `err` says that it can never copy between these two files
/// (another file system, or a kernel or file system without it): the bytes are then read and
/// written instead.
inline bool refusesRangeCopies(int err) {
  return err == EXDEV || err == ENOSYS || err == EOPNOTSUPP || err == EINVAL;
}

/// The pieces' size: a few milliseconds' copy each, so that the digest starts soon.
inline constexpr off_t kCopyPiece = off_t{4} << 20;

/// Files this large are worth copying in pieces (a few threads for a moment cost less than
/// the time they save).
inline constexpr off_t kPieceCopyFrom = 2 * kCopyPiece;

/// Copies the first `size` bytes of `src` to `dst`, a new empty file, in pieces of a few MiB
/// that the calling thread and `options.helpers` threads take in turn, each piece's write-back
/// started as soon as it is written (a hint: nothing is flushed). With a hasher, the calling
/// thread reads back and hashes each piece as soon as it is whole, helping with the copy while
/// it waits, so that the digest is of the staged bytes, whatever the source did meanwhile. A
/// source that ends early (it shrank while we copied) leaves `dst` as long as what was read
/// of it before that end, as a copy from the start would. Every thread started has ended when
/// this returns.
PieceCopyResult copyInPieces(int src, int dst, off_t size, const PieceCopyOptions& options);

}  // namespace platform::linux_host
