// Copying a whole tree on a Linux host. Private to the Linux platform layer and its tools.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/copied_digests.h"
#include "platform/error.h"
#include "platform/linux/tree_walk_linux.h"

namespace platform::linux_host {

/// An owner and a group to give items.
struct ItemOwner {
  uid_t user;
  gid_t group;
};

/// How a copy is made beyond its items' own content and metadata.
struct CopyOptions {
  /// Every item of the copy gets this owner and group, before its mode, so that the mode stays
  /// as copied (a change of owner clears set-id bits); the process must be allowed to give
  /// items away.
  std::optional<ItemOwner> owner = std::nullopt;
  /// When set, each file written is read back and hashed, and its digest goes here for the
  /// signature check of the copy (copied_digests_linux.h), in place of what an earlier copy
  /// put there.
  CopiedDigests::Record* digests = nullptr;
  /// `to` is an empty folder already, which the copy of a folder fills (and gives its mode,
  /// times and attributes) rather than making it; anything else there fails the copy.
  bool intoEmptyFolder = false;
  /// An open folder (the caller's descriptor; -1 for none) whose files the copy of a folder may
  /// reuse: where the destination's file system clones, a file of the source whose relative
  /// path, size and permission bits match a regular file there is cloned from that file (no
  /// data written), compared byte for byte with the source, and kept only when equal (else
  /// written as without it); then it gets the source file's owner, mode, times and attributes
  /// like any file copied. Nothing under it is followed through a link or changed.
  int reuseFrom = -1;
};

/// Copies the item `from` to `to`, where nothing may be (but an empty folder, as `options` say):
/// folders, regular files with their content, modes, modification times and extended attributes,
/// symbolic links as links (never followed), and named pipes, as `options` ask. Every byte not
/// reused from `options.reuseFrom` is written: nothing is cloned from the source (on the platform
/// the volume copied from is another file system, where no clone can be made). Each file's
/// write-back starts as soon as it is written, so that the disk is at work while the rest is copied
/// (a hint: nothing is flushed). On failure the error comes with the entry that failed (relative
/// to the top; empty for the top itself), and `to` may hold part of the tree. `workers` threads
/// share the work, the calling one included; all have ended when this returns.
WalkResult copyTree(const ItemAt& from, const ItemAt& to, unsigned workers,
                    const CopyOptions& options = {});

/// The same by host paths (links on the way to them followed), with processorWorkers()
/// workers (host_linux.h) unless `workers` is given.
WalkResult copyTree(const std::string& from, const std::string& to, unsigned workers = 0);

}  // namespace platform::linux_host
