// A file's extents from the FS_IOC_FIEMAP ioctl.
#include "file_extents.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/posix/file_descriptor.h"

namespace testsupport {

std::vector<Extent> extentsOf(const fs::path& path) {
  const platform::posix::ScopedFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid())
    throw std::runtime_error("open " + path.string() + ": " + std::strerror(errno));
  constexpr unsigned kBatch = 64;
  std::vector<char> buffer(sizeof(fiemap) + kBatch * sizeof(fiemap_extent));
  std::vector<Extent> extents;
  for (uint64_t from = 0;;) {
    std::memset(buffer.data(), 0, buffer.size());
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    map->fm_start = from;
    map->fm_length = FIEMAP_MAX_OFFSET - from;
    map->fm_flags = FIEMAP_FLAG_SYNC;  // delayed allocations get their blocks first
    map->fm_extent_count = kBatch;
    if (::ioctl(file.get(), FS_IOC_FIEMAP, map) != 0) {
      throw std::runtime_error("FIEMAP " + path.string() + ": " + std::strerror(errno));
    }
    if (map->fm_mapped_extents == 0) return extents;
    bool last = false;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent& e = map->fm_extents[i];
      extents.push_back(
          {e.fe_logical, e.fe_physical, e.fe_length, (e.fe_flags & FIEMAP_EXTENT_SHARED) != 0});
      last = (e.fe_flags & FIEMAP_EXTENT_LAST) != 0;
      from = e.fe_logical + e.fe_length;
    }
    if (last) return extents;
  }
}

bool shareBlocks(const std::vector<Extent>& a, const std::vector<Extent>& b) {
  for (const Extent& x : a) {
    for (const Extent& y : b) {
      if (x.physical < y.physical + y.length && y.physical < x.physical + x.length) return true;
    }
  }
  return false;
}

}  // namespace testsupport
