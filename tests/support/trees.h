// Whole trees the tests lay out again between runs: cheap copies and removal.
#pragma once

#include <filesystem>

namespace testsupport {

namespace fs = std::filesystem;

/// Copies a tree with hard links for its files (cheap for large bundles); links stay links.
void linkCopy(const fs::path& from, const fs::path& to);

/// Removes whatever is at `path`, if anything; throws when it cannot.
void removeIfPresent(const fs::path& path);

}  // namespace testsupport
