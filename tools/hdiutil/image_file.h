// The image file as create writes it: a temporary file beside the final path that becomes the
// image only when whole, and the output libarchive writes into it, which keeps the digest of
// what has been written.
#pragma once

#include <archive.h>

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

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

/// Where libarchive writes an image: the file `fd`, through a buffer of ours, with the digest
/// of every byte until finishDigest(). libarchive hands each write on at once (it blocks
/// nothing itself), so the digest of the bytes before the end record can be taken as soon as
/// the last entry's header is written.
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
  /// Writes out what the buffer holds. Returns 0 or an errno value.
  int flush();

  int fd_;
  std::vector<char> buffer_;
  size_t used_ = 0;
  uint64_t written_ = 0;
  bool digesting_ = true;
  StreamDigest digest_;
};

}  // namespace hdiutil
