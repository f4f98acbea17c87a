// The image file as create writes it: a temporary file beside the final path that becomes the
// image only when whole, and the output libarchive writes into it, which keeps the digest of
// what has been written.
#pragma once

#include <archive.h>

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "block_pool.h"
#include "image_digest.h"
#include "platform/posix/file_descriptor.h"

namespace hdiutil {

/// A file beside the final image that becomes the image at the end, or is removed.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  /// Creates the file in `folder`, under a hidden name of the tool's.
  std::error_code createIn(const std::string& folder);

  int fd() const { return fd_.get(); }

  /// Closes the file, reporting a delayed write error.
  std::error_code closeFile();

  /// Moves the file to `target`, replacing what is there only when `replace` is set.
  std::error_code publishAs(const std::string& target, bool replace);

 private:
  platform::posix::ScopedFd fd_;
  std::string path_;
};

/// Where libarchive writes an image: the file `fd`, through blocks of ours that are a chunk of
/// the digest each, digested on other threads while the next ones fill, until finishDigest().
/// libarchive hands each write on at once (it blocks nothing itself), so the digest of the
/// bytes before the end record can be taken as soon as the last entry's header is written.
class ImageOutput {
 public:
  explicit ImageOutput(int fd);

  /// Opens the libarchive writer `w` onto this output; returns libarchive's status.
  int openArchive(archive* w);

  /// Ends the digest: returns the digest of everything written so far, in hex.
  std::string finishDigest();

  /// Bytes written so far, the buffered ones included.
  uint64_t bytesWritten() const { return written_; }

 private:
  static la_ssize_t writeCallback(archive* w, void* self, const void* data, size_t size);
  static int closeCallback(archive* w, void* self);
  /// Takes `size` bytes; returns 0 or an errno value.
  int append(const char* data, size_t size);
  /// Writes out what the current block holds and, while digesting, hands it to the digest.
  /// Returns 0 or an errno value.
  int flush();

  int fd_;
  BlockPool pool_;
  std::shared_ptr<Block> current_;
  uint64_t written_ = 0;
  uint64_t chunks_ = 0;  ///< chunks handed to the digest
  bool digesting_ = true;
  ChunkedDigest digest_;
};

}  // namespace hdiutil
