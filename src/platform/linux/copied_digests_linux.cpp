// The record is kept in the order files were copied and sorted by inode when it is first
// looked up after a change: a deque, so that it grows without a moment of holding two copies
// (50,000 files take about 3 MiB).
#include "platform/linux/copied_digests_linux.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <tuple>

namespace platform::linux_host {
namespace {

struct CopiedFile {
  dev_t device;
  ino_t inode;
  uint64_t size;
  int64_t changedSeconds;
  int64_t changedNanoseconds;
  Sha256Digest digest;

  auto key() const { return std::tie(inode, device); }
};

class CopiedFiles {
 public:
  void forget() {
    const std::lock_guard<std::mutex> guard(lock_);
    std::deque<CopiedFile>().swap(files_);  // gives the memory back
    sorted_ = true;
  }

  void remember(const CopiedFile& file) {
    const std::lock_guard<std::mutex> guard(lock_);
    files_.push_back(file);
    sorted_ = false;
  }

  std::optional<Sha256Digest> find(const struct stat& st) {
    const std::lock_guard<std::mutex> guard(lock_);
    if (files_.empty()) return std::nullopt;
    if (!sorted_) {
      std::sort(files_.begin(), files_.end(),
                [](const CopiedFile& a, const CopiedFile& b) { return a.key() < b.key(); });
      sorted_ = true;
    }
    const auto wanted = std::make_tuple(st.st_ino, st.st_dev);
    const auto at =
        std::lower_bound(files_.begin(), files_.end(), wanted,
                         [](const CopiedFile& file, const auto& key) { return file.key() < key; });
    if (at == files_.end() || at->key() != wanted) return std::nullopt;
    if (at->size != static_cast<uint64_t>(st.st_size) || at->changedSeconds != st.st_ctim.tv_sec ||
        at->changedNanoseconds != st.st_ctim.tv_nsec) {
      return std::nullopt;  // changed since it was copied
    }
    return at->digest;
  }

 private:
  std::mutex lock_;  ///< guards files_ and sorted_
  std::deque<CopiedFile> files_;
  bool sorted_ = true;
};

CopiedFiles& copiedFiles() {
  static CopiedFiles files;
  return files;
}

}  // namespace

void forgetCopiedFiles() { copiedFiles().forget(); }

void rememberCopiedFile(const struct stat& st, uint64_t size, const Sha256Digest& digest) {
  copiedFiles().remember(
      {st.st_dev, st.st_ino, size, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, digest});
}

std::optional<Sha256Digest> copiedFileDigest(const struct stat& st) {
  return copiedFiles().find(st);
}

}  // namespace platform::linux_host
