// The digests a copy took, on a Linux host.
#include "platform/linux/copied_digests_linux.h"

#include <algorithm>

namespace platform {
namespace {

int64_t changeTimeOf(const struct stat& st) {
  return static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

}  // namespace

CopiedDigests::CopiedDigests() : record_(std::make_unique<Record>()) {}

CopiedDigests::~CopiedDigests() = default;

void CopiedDigests::Record::clear() {
  const std::lock_guard<std::mutex> guard(lock_);
  std::deque<CopiedFile>().swap(files_);  // gives the memory back
  device_.reset();
  sorted_ = true;
}

void CopiedDigests::Record::remember(const struct stat& st,
                                     const linux_host::Sha256Digest& digest) {
  const std::lock_guard<std::mutex> guard(lock_);
  if (!device_) device_ = st.st_dev;
  if (*device_ != st.st_dev) return;  // a copy writes to one file system; read it again
  files_.push_back({st.st_ino, changeTimeOf(st), digest});
  sorted_ = false;
}

std::optional<linux_host::Sha256Digest> CopiedDigests::Record::find(const struct stat& st) const {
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

}  // namespace platform
