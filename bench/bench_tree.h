// Trees for the benchmark: made deterministically from a seed, and compared entry by entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace bench {

/// What a generated tree looks like.
struct TreeShape {
  enum class Kind {
    kBundle,       ///< an application bundle: nested folders, mixed sizes, links, executables
    kSmallFiles,   ///< many files under 4 KB in two levels of folders
    kSmallBundle,  ///< an application bundle whose resources are such files (all but the
                   ///< executable are under 4 KB)
  };
  Kind kind = Kind::kBundle;
  uint64_t seed = 1;
  int files = 20000;
  uint64_t bytes = uint64_t(1) << 30;  ///< total content; ignored for kSmallFiles
  std::string bundleName = "OrbisaMessenger";
  /// A program whose bytes become the bundle's executable; empty for a script that ends at once.
  std::string executable;
};

/// What was made.
struct TreeStats {
  uint64_t files = 0;
  uint64_t folders = 0;
  uint64_t links = 0;
  uint64_t bytes = 0;
  uint64_t xattrs = 0;
};

/// Makes the tree at `top`, which must not exist. For kBundle `top` is the bundle folder
/// "<name>.app" itself. Throws std::runtime_error on failure.
TreeStats generateTree(const TreeShape& shape, const std::string& top);

/// Counts what the tree at `top` holds (not `top` itself), without following links; anything
/// but a folder or a link counts as a file. Throws std::runtime_error on failure.
TreeStats countTree(const std::string& top);

/// Rewrites files of the bundle at `top` (not its executable, Info.plist or signature),
/// picked from `seed`, until the files rewritten held at least `fraction` of their bytes: each with
/// new random bytes, half of them of the same size, the others a few KB longer, mode and times
/// kept. Returns the bytes the rewritten files hold now. Throws std::runtime_error on failure.
uint64_t patchTree(const std::string& top, double fraction, uint64_t seed);

/// The bytes of the files of `newer` that `older` does not hold unchanged (a regular file at
/// the same path with the same size, permission bits and bytes). Throws std::runtime_error on
/// failure.
uint64_t changedBytes(const std::string& older, const std::string& newer);

/// Compares two trees without following links: kinds, modes, contents, link targets,
/// modification times (nanoseconds) and extended attributes. Returns the first difference,
/// or nothing when they are equal.
std::optional<std::string> compareTrees(const std::string& a, const std::string& b);

}  // namespace bench
