// Flushing a whole tree to stable storage on a Linux host. Private to the Linux platform
// layer and its tools.
#pragma once

#include "platform/error.h"
#include "platform/linux/tree_walk_linux.h"

namespace platform::linux_host {

/// How synchronizeTree flushes.
enum class TreeSyncMode {
  kFlushEach,       ///< fsync of every file and folder
  kWriteBackFirst,  ///< the same, after a first pass that starts every file's write-back
};

/// Flushes every file and folder of the tree at `item` (the item itself included) to stable
/// storage, over `workers` workers; links are flushed with the folders that hold them. On
/// failure the error comes with the entry that failed.
WalkResult synchronizeTree(const ItemAt& item, unsigned workers,
                           TreeSyncMode mode = TreeSyncMode::kFlushEach);

/// Flushes the whole file system that holds `item` (one syncfs): the same guarantee for the
/// tree, and with it whatever else is waiting to be written there. Returns 0 or an errno value.
int synchronizeFileSystem(const ItemAt& item);

/// Flushes the folder open at `folder` (any descriptor of it, an O_PATH one included).
/// Returns 0 or an errno value.
int synchronizeFolder(int folder);

}  // namespace platform::linux_host
