// File and path services: whole items by path. Portable interface.
//
// Where the meaning differs from the platform's file manager that these are named after:
// - a symbolic link is always an item of its own: fileExists sees the link, not what it leads
//   to (the platform's call follows it); nothing here follows a link at the end of a path, but
//   for contentsOfDirectory and mountedVolumeURLs, which list the folder a link leads to;
// - moveItem never replaces an item and is a single atomic rename (no copy across volumes),
//   made durable before it returns; where the file system cannot rename without replacing,
//   the target's name is taken first (see moveItem);
// - copyItem leaves what it made behind when it fails; the caller removes it, and it can reuse
//   the files of an earlier version as clones (see copyItem).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/copied_digests.h"
#include "platform/error.h"
#include "platform/file_url.h"

namespace platform {

/// How a write treats an item already at its destination.
enum class WriteMode {
  kCreateOrFail,      ///< fail when anything, a symbolic link included, is there
  kOverwriteInPlace,  ///< write into the regular file there when no other name links to it
                      ///< (never through a link, symbolic or hard), or create it
};

/// What a removal may remove.
enum class RemoveMode {
  kAnyItem,          ///< a file, a link, or a folder with everything in it
  kFileOrLink,       ///< a file or a link only: a folder is refused (EISDIR) and left as it is
  kOwnItemOpenedUp,  ///< like kAnyItem, for an item of ours: folders whose modes keep their
                     ///< entries in are opened up for their owner first (and, where the
                     ///< platform has them, the owner's own immutable flags cleared)
  kEmptyFolder,      ///< a folder with nothing in it only: anything else is refused
                     ///< (ENOTEMPTY, ENOTDIR) and left as it is
};

/// What a copy may find at its destination.
enum class CopyDestination {
  kNothing,      ///< nothing may be there, a symbolic link included
  kEmptyFolder,  ///< an empty folder (one that createDirectory made), which the copy of a
                 ///< folder fills and then gives the source folder's mode, times and
                 ///< attributes; a link there, or anything else, fails the copy
};

/// File services on whole items, by path. A new instance per call is cheap: it holds no state.
/// Symbolic links are never followed: a link is an item of its own.
class FileManager {
 public:
  /// True for any existing item: file, folder, bundle, or symbolic link (dangling or not).
  bool fileExists(std::string_view path) const;

  /// Moves a whole item. Fails when the source is missing or anything exists at `to`; never
  /// replaces an item. Both folders are flushed to stable storage once it is done. Where the
  /// file system has no rename that refuses to replace, the name `to` is taken first by an
  /// item of this call's own that the rename then replaces (an empty folder for a folder; for
  /// anything else, a second link to the item itself, after which the first goes), so that
  /// nothing made there meanwhile is replaced; a process killed in between leaves that empty
  /// folder, or the item under both names.
  Result<> moveItem(std::string_view from, std::string_view to) const;

  /// Fails exactly as moveItem(from, to) would because something is at `to`, without moving
  /// anything; succeeds when `to` is free.
  Result<> checkMoveDestination(std::string_view from, std::string_view to) const;

  /// Makes an empty folder at `path` that only this process's account may use (mode 0700), to
  /// be filled by a copy. Fails when anything is there.
  Result<> createDirectory(std::string_view path) const;

  /// Copies a whole tree: folders, files with their modes, modification times and extended
  /// attributes, symbolic links as links. Fails when anything exists at `to`, unless
  /// `destination` lets an empty folder be there. A failed copy may leave a partial tree at
  /// `to`; the caller decides what to do with it.
  ///
  /// `ownerOf`, when not empty, names an item (not followed when it is a link) whose owner and
  /// group every item of the copy takes (folders, files and links alike) when this process may
  /// give items away (root may); the modes stay as copied, and set-id bits are never added.
  /// Otherwise, and when nothing is at `ownerOf`, the copy's items are this process's as they
  /// are made. A copy whose owners cannot be set, when this process may set them, fails. (On
  /// macOS the platform's copy does not do this: the implementation sets each item's owner
  /// and group itself, with lchown, as it goes, when it runs as root. There the platform's
  /// signature does not seal modes, ACLs or file flags, so as it goes each item also loses
  /// group and other write, set-id bits, ACLs and the flags its owner could set; a copy with
  /// an item left otherwise fails.)
  ///
  /// `reuseFrom`, when not empty, names a folder (an earlier version of `from`, not followed
  /// when it is a link) whose files the copy may reuse where the file system of `to` can clone
  /// files: a file of `from` whose relative path, size and permission bits match a regular
  /// file there is made as a clone of that file (its data not written again, no space taken)
  /// and kept only when its bytes, read back, equal the source's; otherwise it is written from
  /// `from` as without it. A reused file is a file of its own (never a second link), and it
  /// takes the owner (as above), mode, times and extended attributes of `from`'s file, not of
  /// the one reused; nothing at `reuseFrom` changes. A missing `reuseFrom`, or a file system
  /// that cannot clone, only makes the copy write everything. Nothing is ever cloned from
  /// `from` itself: every byte not reused is written.
  ///
  /// `digests`, when not null, is emptied and then filled with the digests of the files the copy
  /// wrote, as they stand once written (read back, not taken from `from`), for the signature
  /// check of this copy to take (verifyCodeSignature, platform/copied_digests.h). (On macOS the
  /// platform's copy takes none: it stays empty.)
  Result<> copyItem(std::string_view from, std::string_view to, std::string_view ownerOf = {},
                    CopyDestination destination = CopyDestination::kNothing,
                    std::string_view reuseFrom = {}, CopiedDigests* digests = nullptr) const;

  /// Flushes the item at `path` and everything under it to stable storage, so that a power
  /// loss after this returns cannot leave it partly written.
  Result<> synchronizeItem(std::string_view path) const;

  /// A text that names the item at `path` itself rather than its path, among the items of its
  /// volume: the same after the item is moved within the volume (and after a restart), different
  /// for any other item there. Nothing when it is missing.
  std::optional<std::string> itemIdentity(std::string_view path) const;

  /// Removes an item (and everything under it, as `mode` allows). Fails when it is missing.
  /// `identity`, when not empty, is the itemIdentity() the item must have: another item at
  /// `path` fails with Errc::other_item, and nothing of it is removed (a folder is told by the
  /// descriptor its removal works through, so nothing put in its place meanwhile is emptied).
  Result<> removeItem(std::string_view path, RemoveMode mode = RemoveMode::kAnyItem,
                      std::string_view identity = {}) const;

  /// Bare names of the folder's entries, in byte order of the names (a stable order on every
  /// platform; callers take the first that fits). A link to a folder is listed as that folder.
  Result<std::vector<std::string>> contentsOfDirectory(std::string_view path) const;

  /// Mount points of the mounted volumes, or nothing: "/" first, then the others in byte order
  /// of their paths (callers take the first that fits). The keys name resource values that the
  /// caller would like prefetched; they change nothing in the result.
  std::optional<std::vector<FileURL>> mountedVolumeURLs(const std::vector<std::string>& keys) const;

  /// Writes `bytes` to the file at `url` in one plain, non-atomic write, and flushes it and its
  /// folder to stable storage.
  Result<> writeData(std::string_view bytes, const FileURL& url, WriteMode mode) const;

  /// Appends `bytes` to the regular file at `url` that no other name links to (never through a
  /// link), and flushes it. Fails when there is no such file.
  Result<> appendData(std::string_view bytes, const FileURL& url) const;
};

}  // namespace platform
