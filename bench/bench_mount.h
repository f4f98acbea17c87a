// A file system whose files can be clones (an XFS with reflink), made in a sparse image file and
// loop-mounted in a mount namespace of the benchmark's own, so that nothing reaches the host;
// and what the benchmark reads of it: bytes that reached its device, space in use.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

class CloningVolume {
 public:
  /// Enters a private mount namespace (once a process), makes an XFS of `bytes` with reflink in
  /// the new file `image` and mounts it at `where` (an empty folder), on a loop device with
  /// direct I/O where the image's file system allows it, so that the image's host file system
  /// does not cache what the XFS writes. Throws std::runtime_error saying why it cannot.
  CloningVolume(const std::string& image, const std::string& where, uint64_t bytes);
  /// Unmounts it (the loop device goes with the mount) and removes the image.
  ~CloningVolume();
  CloningVolume(const CloningVolume&) = delete;
  CloningVolume& operator=(const CloningVolume&) = delete;

  const std::string& device() const { return device_; }
  /// Bytes written to its device since it was mounted: data, metadata and the log.
  uint64_t deviceWritten() const;
  /// Bytes in use on it.
  uint64_t used() const;
  /// Writes back everything it holds (syncfs).
  void settle() const;

 private:
  std::string image_, where_, device_;
};

}  // namespace bench
