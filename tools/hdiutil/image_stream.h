// The image file as attach reads it: once, front to back, in large blocks that libarchive
// parses while other threads compute the digest of the very same bytes, a chunk a block. The disk
// writers may keep a block to write files' data straight from it, so what is extracted is what is
// digested, copied once. At the end the digest is checked against the end record in the
// image's tail (see image_layout.h).
#pragma once

#include <archive.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "block_pool.h"
#include "disk_image.h"
#include "image_digest.h"
#include "platform/posix/file_descriptor.h"

namespace hdiutil {

/// What the bytes of an image say about it.
enum class Integrity {
  kIntact,    ///< every byte is as create wrote it
  kDamaged,   ///< it ends with an end record of ours, but does not match it
  kNoRecord,  ///< it does not end with an end record of ours: cut, extended, or not an image
};

struct IntegrityCheck {
  Integrity integrity = Integrity::kNoRecord;
  std::string detail;  ///< what is wrong, for a message
};

class ImageStream {
 public:
  /// Opens the file at host path `hostPath`, its digest computed on `hashers` threads. Fails
  /// with the OS error, EISDIR for a folder, not_an_image for anything else that is not a
  /// regular file.
  static Result<std::unique_ptr<ImageStream>> open(const std::string& hostPath,
                                                   const std::string& context, unsigned hashers);

  /// Enough hashers for this machine that they keep up with the disk writers.
  static unsigned defaultHashers();
  ~ImageStream();
  ImageStream(const ImageStream&) = delete;
  ImageStream& operator=(const ImageStream&) = delete;

  /// Opens the libarchive reader `a` on this stream; returns libarchive's status.
  int openArchive(archive* a);

  /// Reads whatever libarchive left unread and checks every byte against the end record.
  /// Fails only when the file cannot be read. The answer is kept: later calls repeat it.
  Result<IntegrityCheck> check();

  /// check(), but without reading the whole file when its last bytes show at once that it
  /// ends with no end record of ours.
  Result<IntegrityCheck> checkIfOurs();

  /// What keeps the `size` bytes at `data` as they are, when they lie in the block that
  /// libarchive was given last; else nothing (they are libarchive's own, to be copied).
  std::shared_ptr<const void> share(const void* data, size_t size) const;

 private:
  ImageStream(platform::posix::ScopedFd fd, uint64_t size, std::string context, unsigned hashers);

  static la_ssize_t readCallback(archive* a, void* self, const void** buffer);
  /// Reads the next block into a free block and hands it to the hasher. Returns its size, 0
  /// at the end, or -1 with readErrno_ set.
  la_ssize_t nextBlock(const void** buffer);
  IntegrityCheck judge();

  platform::posix::ScopedFd fd_;
  const uint64_t size_;       ///< the file's size when opened; nothing beyond is read
  const uint64_t tailStart_;  ///< where the tail begins (0 when the file is shorter)
  const std::string context_;
  uint64_t offset_ = 0;  ///< bytes read so far
  std::string tail_;     ///< the bytes from tailStart_ on, as read
  int readErrno_ = 0;
  std::optional<IntegrityCheck> checked_;

  BlockPool pool_;
  std::shared_ptr<Block> current_;  ///< the block libarchive was given last, valid till the next
  ChunkedDigest digest_;            ///< of the bytes before the tail, a chunk a block
};

}  // namespace hdiutil
