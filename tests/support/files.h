// Whole files: reading, writing with a mode of their own, copying.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

namespace fs = std::filesystem;

/// Reads a whole file; nothing when it cannot be read.
std::optional<std::string> readFile(const fs::path& path);
/// Writes `bytes` as the whole file, making its folders first; throws when it cannot.
void writeFile(const fs::path& path, std::string_view bytes);
/// The same with exactly `mode`, whatever the umask (tests start some of these files).
void writeFile(const fs::path& path, std::string_view bytes, mode_t mode);
/// Copies the file `from` over `to` and gives the copy exactly `mode`; throws when it cannot.
void copyFile(const fs::path& from, const fs::path& to, mode_t mode = 0755);

}  // namespace testsupport
