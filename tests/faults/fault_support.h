// Helpers for the fault tests: describing bundle trees and whole system roots, a private mount
// namespace with small or read-only file systems, and reaping what a killed run left running.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "system_root.h"

namespace faults {

namespace fs = std::filesystem;

/// Each item below a tree (relative path, sorted) with its type, mode and content (files by
/// size and two hashes, links by target). Equal manifests: the same tree, whole.
using Manifest = std::map<std::string, std::string>;
/// The manifest of the tree at `top`; empty when nothing is there.
Manifest manifestOf(const fs::path& top);
/// The first difference between two manifests, for a failure message; empty when equal.
std::string firstDifference(const Manifest& actual, const Manifest& expected);

/// The first difference between two trees, file contents compared byte for byte; empty when
/// they are the same.
std::string treeDifference(const fs::path& actual, const fs::path& expected);

/// Each item below `root` with what would show that it was written: type, mode, size,
/// modification and change times, inode, link target. Folder times are left out (adding an
/// item to a folder is seen as the new item). Paths in `skipped` and below are left out.
std::map<std::string, std::string> metadataSnapshot(const fs::path& root,
                                                    const std::vector<std::string>& skipped);
/// A readable list of what differs between two snapshots; empty when equal.
std::string snapshotDifference(const std::map<std::string, std::string>& after,
                               const std::map<std::string, std::string>& before);

/// Whether `bytes` is valid UTF-8.
bool isValidUtf8(const std::string& bytes);

using testsupport::ArchiveEntry;
using testsupport::fileEntry;
using testsupport::folderEntry;
using testsupport::hardlinkEntry;
using testsupport::symlinkEntry;
using testsupport::writeArchive;
using testsupport::writeImage;

/// Moves this test process into a mount namespace of its own whose mounts never reach the
/// host. Nothing when done; otherwise why it cannot be done here (to skip the test with).
std::optional<std::string> enterPrivateMountNamespace();

/// Mounts made inside the private namespace, undone in reverse order when this goes away.
class Mounts {
 public:
  Mounts() = default;
  ~Mounts();
  Mounts(const Mounts&) = delete;
  Mounts& operator=(const Mounts&) = delete;
  /// A tmpfs of `bytes` at `where`; nothing when done, else why not.
  std::optional<std::string> tmpfs(const fs::path& where, size_t bytes);
  /// Changes the size of the tmpfs at `where`.
  std::optional<std::string> resizeTmpfs(const fs::path& where, size_t bytes);
  /// Makes `where` show `source`, read-only when asked.
  std::optional<std::string> bind(const fs::path& source, const fs::path& where, bool readOnly);

 private:
  std::vector<fs::path> mounted_;
};

/// Bytes in use on the file system holding `path`.
size_t usedBytes(const fs::path& path);

/// Makes this process the reaper of its orphaned descendants, so that a test can wait for the
/// children a killed process left running.
void becomeSubreaper();
/// Waits up to `limit` until this process has no child left; false when some still run.
bool reapAllChildren(std::chrono::milliseconds limit);

/// Copies a tree with hard links for its files (cheap for large bundles); links stay links.
void linkCopy(const fs::path& from, const fs::path& to);

/// Removes whatever is at `path`, if anything.
void removeIfPresent(const fs::path& path);

/// The lines of the log of the last run in `root`, or nothing.
std::vector<std::string> logLines(const testsupport::SystemRoot& root);
/// Index of the first line at or after `from` that starts with `prefix`, or npos.
size_t findPrefix(const std::vector<std::string>& lines, const std::string& prefix,
                  size_t from = 0);

/// The names our updater may leave in /Applications, besides the installed bundle.
inline constexpr const char* kStagingName = ".OrbisaMessenger.app.updating";
inline constexpr const char* kRemovingName = ".OrbisaMessenger_temp.app.removing";
/// The lock that keeps two runs on the installed application apart; a killed run leaves it.
inline constexpr const char* kLockName = ".OrbisaMessenger.app.lock";

}  // namespace faults
