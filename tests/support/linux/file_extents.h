// Where a file's data lies on its disk (FIEMAP), to tell a file that shares its blocks with
// another (a clone) from one whose data was written anew.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

/// One run of a file's data on the disk.
struct Extent {
  uint64_t logical = 0;   ///< where it starts in the file
  uint64_t physical = 0;  ///< where it starts on the disk
  uint64_t length = 0;
  bool shared = false;  ///< the file system says other files use these blocks too
};

/// The extents of the file at `path`, its data written out first; throws when the file system
/// cannot tell.
std::vector<Extent> extentsOf(const fs::path& path);

/// Whether any block of `a`'s data lies where a block of `b`'s does.
bool shareBlocks(const std::vector<Extent>& a, const std::vector<Extent>& b);

}  // namespace testsupport
