// The record is kept in the order files were copied and sorted by inode when it is first
// looked up after a change: a deque, so that it grows without a moment of holding two copies.
#include "platform/linux/copied_digests_linux.h"

#include <algorithm>
#include <deque>
#include <mutex>

namespace platform::linux_host {
namespace {

/// 48 bytes a file: what a copy of 50,000 files keeps is under 2.5 MiB.
struct CopiedFile {
  ino_t inode;
  int64_t changed;  ///< its change time in nanoseconds since the epoch
  Sha256Digest digest;
};

int64_t changeTimeOf(const struct stat& st) {
  return static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

class CopiedFiles {
 public:
  void forget() {
    const std::lock_guard<std::mutex> guard(lock_);
    std::deque<CopiedFile>().swap(files_);  // gives the memory back
    device_.reset();
    sorted_ = true;
  }

  void remember(const struct stat& st, const Sha256Digest& digest) {
    const std::lock_guard<std::mutex> guard(lock_);
    if (!device_) device_ = st.st_dev;
    if (*device_ != st.st_dev) return;  // a copy writes to one file system; read it again
    files_.push_back({st.st_ino, changeTimeOf(st), digest});
    sorted_ = false;
  }

  std::optional<Sha256Digest> find(const struct stat& st) {
    const std::lock_guard<std::mutex> guard(lock_);
    if (files_.empty() || st.st_dev != *device_) return std::nullopt;
    if (!sorted_) {
      std::sort(files_.begin(), files_.end(),
                [](const CopiedFile& a, const CopiedFile& b) { return a.inode < b.inode; });
      sorted_ = true;
    }
    const auto at =
        std::lower_bound(files_.begin(), files_.end(), st.st_ino,
                         [](const CopiedFile& file, ino_t inode) { return file.inode < inode; });
    if (at == files_.end() || at->inode != st.st_ino || at->changed != changeTimeOf(st)) {
      return std::nullopt;  // not copied, or changed since it was
    }
    return at->digest;
  }

 private:
  std::mutex lock_;  ///< guards everything below
  std::deque<CopiedFile> files_;
  std::optional<dev_t> device_;  ///< the file system of every file kept
  bool sorted_ = true;
};

CopiedFiles& copiedFiles() {
  static CopiedFiles files;
  return files;
}

}  // namespace

void forgetCopiedFiles() { copiedFiles().forget(); }

void rememberCopiedFile(const struct stat& st, const Sha256Digest& digest) {
  copiedFiles().remember(st, digest);
}

std::optional<Sha256Digest> copiedFileDigest(const struct stat& st) {
  return copiedFiles().find(st);
}

}  // namespace platform::linux_host
