// Snapshots of folder trees: each item below a folder with what a test wants to see of it, to
// compare a tree before and after a run, or a copy with its source.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

/// What a snapshot records of each item besides its type, its mode, its size (not for
/// folders) and a link's target.
struct SnapshotOptions {
  bool folderTimes = true;  ///< Modification times of folders; adding an item changes them.
  bool linkCounts = false;  ///< Hard link counts, which show a link made to a file.
  bool fileTimes = true;    ///< Modification times of every item but folders.
  bool contents = true;     ///< What files hold (a hash, short ones whole); reads files only.
  bool identity = false;    ///< Inode and change time: a file written again in place shows.
  bool userXattrs = false;  ///< Extended attributes of the user namespace.
  bool top = false;         ///< The folder itself, as ".": a top replaced or missing shows.
  bool nanoseconds = true;  ///< Times to the nanosecond, else to the second.
};

/// A tree by what it holds, its top included, times left out: two copies of one bundle have
/// the same.
inline constexpr SnapshotOptions kContentsOnly{
    .folderTimes = false, .fileTimes = false, .top = true};
/// What shows that anything was written, without opening one file: for a whole system root.
inline constexpr SnapshotOptions kMetadataOnly{
    .folderTimes = false, .contents = false, .identity = true};

/// Each item (relative path) with its description; equal snapshots, equal trees.
using Snapshot = std::map<std::string, std::string>;

/// The snapshot of the tree at `root`, never following links; empty when nothing is there.
/// Items at the paths in `skipped` (relative) and all below them are left out. Throws when an
/// item cannot be read.
Snapshot snapshot(const fs::path& root, SnapshotOptions options = {},
                  const std::vector<std::string>& skipped = {});

/// What differs between two snapshots, a line for each item (the first few): what is missing
/// from `actual`, what changed, what is extra. Empty when they are equal.
std::string snapshotDifference(const Snapshot& actual, const Snapshot& expected);

/// What differs between two trees by snapshots taken with `options`, then by the bytes of
/// each file; empty when they are the same.
std::string treeDifference(const fs::path& actual, const fs::path& expected,
                           SnapshotOptions options = kContentsOnly);

}  // namespace testsupport
