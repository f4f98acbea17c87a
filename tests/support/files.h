// Reading and writing whole files, and splitting text into lines.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

/// Reads a whole file; nothing when it cannot be read.
std::optional<std::string> readFile(const fs::path& path);
/// Writes `bytes` as the whole file, making its folders first; throws when it cannot.
void writeFile(const fs::path& path, std::string_view bytes);

/// Splits text into lines; a final line feed ends the last line rather than starting one.
std::vector<std::string> lines(const std::string& text);

}  // namespace testsupport
