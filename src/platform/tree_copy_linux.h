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
/// symbolic links as links (never followed), and named pipes. Returns nothing on success;
/// on failure the first error met, and `to` may hold part of the tree. A few threads share the
/// work, one per processor the process may use, and all have ended when this returns.
std::optional<TreeCopyFailure> copyTree(const std::string& from, const std::string& to);

/// The same with exactly `workers` threads, the calling one included (1: no other thread).
std::optional<TreeCopyFailure> copyTree(const std::string& from, const std::string& to,
                                        unsigned workers);

}  // namespace platform::linux_host
