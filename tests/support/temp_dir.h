// Temporary folders that go away with everything in them: on the host, or inside the system
// root of the test process.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

namespace fs = std::filesystem;

/// A fresh folder named `prefix`-XXXXXX in `parent`, removed with all it holds (read-only
/// folders too) when this goes. Throws when it cannot be made.
class TempDir {
 public:
  explicit TempDir(const fs::path& parent = fs::temp_directory_path(),
                   const std::string& prefix = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  /// Canonical, so that paths compare equal to what the programs under test derive from them.
  const fs::path& path() const { return path_; }
  /// The path of `relative` in the folder.
  fs::path operator/(const fs::path& relative) const { return path_ / relative; }

 private:
  fs::path path_;
};

/// A fresh folder inside the root of the test process (process_root.h), made in the folder
/// `parentInRoot` (created when missing) and removed like a TempDir.
class RootTempDir {
 public:
  explicit RootTempDir(std::string_view parentInRoot = "/tmp");
  RootTempDir(const RootTempDir&) = delete;
  RootTempDir& operator=(const RootTempDir&) = delete;

  /// The folder's path inside the root, or that of `relative` in it.
  const std::string& path() const { return path_; }
  std::string path(std::string_view relative) const { return path_ + "/" + std::string(relative); }
  /// The same on the host.
  std::string host() const;
  std::string host(std::string_view relative) const;

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace testsupport
