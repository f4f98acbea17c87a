// Helpers for the tests of the disk image tool: a temporary folder, running the built tool
// without a shell, describing folder trees, and writing archives by hand.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace hdiutil_test {

namespace fs = std::filesystem;

/// A fresh folder under the system's temporary folder, removed with all it holds.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

/// Removes a tree even when some of its folders are read-only; never follows links.
void removeTree(const fs::path& path);

struct RunResult {
  int exitCode = -1;  ///< -1 when the child did not exit normally.
  bool timedOut = false;
  std::string out;
  std::string err;
};

/// Runs `program` with `args`, UPDATER_SYSROOT set to `sysroot`, in `workingFolder` (when not
/// empty), with no standard input. The child is killed after `timeout`.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const fs::path& sysroot, const fs::path& workingFolder = {},
                     std::chrono::seconds timeout = std::chrono::seconds(60));

/// How a snapshot describes each file.
struct SnapshotOptions {
  bool folderTimes = true;  ///< Folder times change when anything is added; leave them out.
  bool linkCounts = false;  ///< Catches a hard link made to a file.
};

/// Each path below `root` (relative, sorted) with its type, mode, time, size and content,
/// without following links. Paths in `skipped` (relative) and all below them are left out.
std::map<std::string, std::string> snapshot(const fs::path& root, SnapshotOptions options = {},
                                            const std::vector<std::string>& skipped = {});

void writeFile(const fs::path& path, const std::string& content);
std::string readFile(const fs::path& path);

/// One entry of an archive written by hand.
struct ArchiveEntry {
  enum class Kind { file, folder, symlink, hardlink, charDevice };
  Kind kind = Kind::file;
  std::string path;
  std::string data;  ///< File contents.
  std::string link;  ///< Target of a symbolic or hard link.
  std::map<std::string, std::string> xattrs;
};

ArchiveEntry fileEntry(std::string path, std::string data);
ArchiveEntry folderEntry(std::string path);
ArchiveEntry symlinkEntry(std::string path, std::string target);
ArchiveEntry hardlinkEntry(std::string path, std::string target);

/// Writes `entries` as an archive of libarchive's `format` (an ARCHIVE_FORMAT_* value).
void writeArchive(const fs::path& file, const std::vector<ArchiveEntry>& entries, int format);

/// The entries of an image of ours for volume `volumeName`: the header entry, `contents` and
/// the end entry. Kept here by hand, apart from the tool, so that a change to the layout that
/// would refuse existing images shows.
std::vector<ArchiveEntry> imageEntries(const std::string& volumeName,
                                       std::vector<ArchiveEntry> contents, bool withEnd = true);

/// Writes an image of ours by hand.
void writeImage(const fs::path& file, const std::string& volumeName,
                std::vector<ArchiveEntry> contents);

}  // namespace hdiutil_test
