// Removing a whole tree on a Linux host. Private to the Linux platform layer and its tools.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/linux/tree_walk_linux.h"

namespace platform::linux_host {

/// What a removal may change on the way.
enum class TreeRemoveMode {
  kAsItIs,        ///< nothing is made writable: what the caller may not change stays
  kOpenUpFolders  ///< folders of ours whose modes keep their entries in are opened up first
};

/// Removes the item `item` and, for a folder, everything in it. A symbolic link is removed as a
/// link: nothing it leads to is touched. On failure the error comes with the entry that failed,
/// with part of the tree maybe gone. `workers` threads share the work, the
/// calling one included; all have ended when this returns. `identity`, when not empty, is the
/// identityAt() the item must have, read through the descriptor the removal works through:
/// another item fails with Errc::other_item and nothing of it is removed.
WalkResult removeTree(const ItemAt& item, TreeRemoveMode mode, unsigned workers,
                      std::string_view identity = {});

/// The same by host path (links on the way to it followed), with kMaxWorkers workers
/// (host_linux.h) unless `workers` is given.
WalkResult removeTree(const std::string& path, TreeRemoveMode mode = TreeRemoveMode::kAsItIs,
                      unsigned workers = 0);

}  // namespace platform::linux_host
