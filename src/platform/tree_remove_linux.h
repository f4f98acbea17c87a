// Removing a whole tree on a Linux host. Private to the Linux platform layer.
#pragma once

#include <optional>
#include <string>

#include "platform/tree_copy_linux.h"

namespace platform::linux_host {

/// What went wrong in a tree removal, and at which entry (relative to the tree's top).
using TreeRemoveFailure = TreeCopyFailure;

/// Removes the item at host path `path` and, for a folder, everything in it. A symbolic link is
/// removed as a link: nothing it leads to is touched. Nothing is made writable first, so what
/// the caller may not change stays (as with std::filesystem::remove_all). Returns nothing on
/// success; on failure the first error met, with part of the tree maybe gone. A few threads
/// share the work, and all have ended when this returns.
std::optional<TreeRemoveFailure> removeTree(const std::string& path);

/// The same with exactly `workers` threads, the calling one included (1: no other thread).
std::optional<TreeRemoveFailure> removeTree(const std::string& path, unsigned workers);

}  // namespace platform::linux_host
