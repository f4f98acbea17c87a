// A private mount namespace for the test process, and small, read-only or cloning file systems
// mounted in it that never reach the host.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

/// Moves this test process into a mount namespace of its own whose mounts never reach the
/// host. Nothing when done; otherwise why it cannot be done here (to skip the test with).
std::optional<std::string> enterPrivateMountNamespace();

/// Mounts made inside the private namespace, undone in reverse order when this goes away.
/// Each call returns nothing when done, else why not.
class Mounts {
 public:
  Mounts() = default;
  ~Mounts();
  Mounts(const Mounts&) = delete;
  Mounts& operator=(const Mounts&) = delete;
  /// A tmpfs of `bytes` at `where`.
  std::optional<std::string> tmpfs(const fs::path& where, size_t bytes);
  /// Changes the size of the tmpfs at `where`.
  std::optional<std::string> resizeTmpfs(const fs::path& where, size_t bytes);
  /// Makes `where` show `source`, read-only when asked.
  std::optional<std::string> bind(const fs::path& source, const fs::path& where, bool readOnly);
  /// A new XFS of `bytes` (at least 300 MiB, its least size) whose files can be clones of each
  /// other (reflink), made in the sparse file `image` (removed by the caller once this is gone)
  /// and mounted at `where` through a loop device that goes with the mount.
  std::optional<std::string> cloningXfs(const fs::path& image, const fs::path& where, size_t bytes);

 private:
  std::vector<fs::path> mounted_;
};

/// Bytes in use on the file system holding `path`; throws when it cannot tell.
size_t usedBytes(const fs::path& path);

}  // namespace testsupport
