// Temporary folders that go away with everything in them.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

namespace fs = std::filesystem;

/// A fresh folder named `prefix`-XXXXXX in `parent`, removed with all it holds.
class TempDir {
 public:
  explicit TempDir(const fs::path& parent = fs::temp_directory_path(),
                   const std::string& prefix = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  /// Canonical, so that paths compare equal to what the programs under test derive from them.
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace testsupport
