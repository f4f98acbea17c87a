// The walk over a bundle that signing and checking a signature share on a Linux host: every
// item but the signature's own folder, in byte order of the items' paths, each file hashed on
// one of a few workers, links never followed. Private to the Linux platform layer and its
// tools.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/copied_digests.h"
#include "platform/error.h"
#include "platform/linux/bundle_files_linux.h"
#include "platform/linux/code_resources_linux.h"

namespace platform::linux_host {

/// The largest Contents/Info.plist whose data a walk keeps for its identifier; a larger one has
/// none (no real one comes near).
inline constexpr size_t kMaxInfoPlistSize = 4u << 20;

/// What a walk found, with its verdict.
struct BundleWalkResult {
  /// Success, or the failure of the first item in path order.
  Result<> verdict;
  /// Data of Contents/Info.plist when that is a regular file of at most kMaxInfoPlistSize that
  /// the walk had to read.
  std::optional<std::string> infoPlist;
  /// listBundle: every item, sorted by path.
  std::vector<SignedItem> items;
  /// When the walk failed with a difference or an unsupported item: that item's path.
  std::string failedItem;
};

/// Lists every item of the bundle whose folder is open at `bundle`, Contents/_CodeSignature and
/// all it holds left out, with each file's size and digest, for a signature. Fails with
/// SignatureErrc::unsupported_item for the first item (in path order) that is not a folder, a
/// file or a link, or with an OS error that names the item that could not be read.
BundleWalkResult listBundle(int bundle, unsigned workers);

/// Compares the bundle whose folder is open at `bundle` with the items `expected` reads (its
/// signature checked already), as they are read: neither list is ever held whole. Reads each
/// file at most once and none whose verdict could not matter. Fails with the difference of the
/// first item in path order (a SignatureErrc whose what() quotes the item's path and says what
/// changed), with an OS error that names the item that could not be read (a folder that cannot
/// be listed counts at the place of what it holds), or, before any of those, with what the
/// reader found wrong with the signature file. The identifier is not compared here. A file that
/// `copied` (when given) holds a digest for, as the copy left it, is compared by that digest
/// without being read (copied_digests_linux.h); every other file is read.
BundleWalkResult compareBundle(int bundle, CodeResourcesReader& expected, unsigned workers,
                               const CopiedDigests::Record* copied = nullptr);

}  // namespace platform::linux_host
