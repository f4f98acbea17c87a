// What a copy hashed of the files it wrote, so that the signature check of that copy need not
// read them again: the Linux record behind platform::CopiedDigests (platform/copied_digests.h),
// which the tree copy fills and the bundle walk of the check reads. Private to the Linux
// platform layer and its tools.
//
// A digest stands for the staged file as it was when the copy finished with it, and is only
// taken for one that has not changed since: the same file (device and inode) with the same
// change time, which every write, truncation, change of mode, owner, times or attributes moves
// on. A file changed afterwards is read again, as a file no copy made is.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/copied_digests.h"
#include "platform/linux/signing_key_openssl.h"

namespace platform {

/// The record is kept in the order files were copied and sorted by inode when it is first
/// looked up after a change: a deque, so that it grows without a moment of holding two copies.
class CopiedDigests::Record {
 public:
  /// Forgets every file remembered: a new copy begins, and only the latest one is kept.
  void clear();

  /// Remembers that the regular file whose status, fetched after its last change, is `st`
  /// holds the bytes whose digest is `digest`. Safe from several threads at once.
  void remember(const struct stat& st, const linux_host::Sha256Digest& digest);

  /// The digest remembered for the file whose status is `st`, if it has not changed since it
  /// was remembered; nothing otherwise. Safe from several threads at once.
  std::optional<linux_host::Sha256Digest> find(const struct stat& st) const;

 private:
  /// 48 bytes a file: what a copy of 50,000 files keeps is under 2.5 MiB.
  struct CopiedFile {
    ino_t inode;
    int64_t changed;  ///< its change time in nanoseconds since the epoch
    linux_host::Sha256Digest digest;
  };

  mutable std::mutex lock_;  ///< guards everything below
  mutable std::deque<CopiedFile> files_;
  std::optional<dev_t> device_;  ///< the file system of every file kept
  mutable bool sorted_ = true;
};

}  // namespace platform
