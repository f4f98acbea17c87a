// File system items other than whole files, and what the tests set and read on items: folder
// listings, sockets, times, extended attributes.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

/// The names of the items in `folder`, sorted; none when it is missing. Throws on other
/// errors.
std::vector<std::string> entryNames(const fs::path& folder);

/// Makes a socket at `path` (an item no copy can make again) and closes it; throws when it
/// cannot.
void makeSocket(const fs::path& path);

/// Sets the access and modification times of `path` itself, never following a link; throws
/// when it cannot.
void setTimes(const fs::path& path, timespec accessed, timespec modified);
/// The same with both times `seconds` and `nanoseconds`.
void setTimes(const fs::path& path, time_t seconds, long nanoseconds);

/// Extended attributes as names and values, sorted by name.
using Xattrs = std::vector<std::pair<std::string, std::string>>;
/// The extended attributes of the user namespace on `path` itself; none where the file system
/// has none.
Xattrs userXattrs(const fs::path& path);

}  // namespace testsupport
