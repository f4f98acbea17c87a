// Copying a whole tree on a Linux host. Private to the Linux platform layer.
#pragma once

#include <optional>
#include <string>
#include <system_error>

namespace platform::linux_host {

/// What went wrong in a tree copy, and at which entry (relative to the tree's top; empty for
/// the top itself).
struct TreeCopyFailure {
  std::error_code code;
  std::string entry;
};

/// Copies the item at host path `from` to host path `to`, which must not exist: folders,
/// regular files with their content, modes, modification times and extended attributes,
/// symbolic links as links (never followed), and named pipes. Returns nothing on success.
std::optional<TreeCopyFailure> copyTree(const std::string& from, const std::string& to);

/// The same with `workers` threads sharing the work, the calling one included.
std::optional<TreeCopyFailure> copyTree(const std::string& from, const std::string& to,
                                        unsigned workers);

}  // namespace platform::linux_host
