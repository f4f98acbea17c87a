// File and path services: whole items by path. Interface is portable.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/file_url.h"

namespace platform {

/// How a write treats an item already at its destination.
enum class WriteMode {
  kCreateOrReplace,  ///< replace whatever file is there
  kCreateOrFail,     ///< fail when anything, a symbolic link included, is there
};

/// File services on whole items, by path. A new instance per call is cheap: it holds no state.
/// Symbolic links are never followed: a link is an item of its own.
class FileManager {
 public:
  /// True for any existing item: file, folder, bundle, or symbolic link (dangling or not).
  bool fileExists(std::string_view path) const;

  /// Moves a whole item. Fails when the source is missing or anything exists at `to`;
  /// never replaces an item.
  Result<> moveItem(std::string_view from, std::string_view to) const;

  /// Copies a whole tree: folders, files with their modes, modification times and extended
  /// attributes, symbolic links as links. Fails when anything exists at `to`. A failed copy
  /// may leave a partial tree at `to`; the caller decides what to do with it.
  Result<> copyItem(std::string_view from, std::string_view to) const;

  /// Removes an item and everything under it. Fails when it is missing.
  Result<> removeItem(std::string_view path) const;

  /// Bare names of the folder's entries, in the platform's order.
  Result<std::vector<std::string>> contentsOfDirectory(std::string_view path) const;

  /// Mount points of the mounted volumes, or nothing. The keys name resource values that the
  /// caller would like prefetched; they change nothing in the result.
  std::optional<std::vector<FileURL>> mountedVolumeURLs(const std::vector<std::string>& keys) const;

  /// Writes `bytes` to the file at `url` in one plain, non-atomic write.
  Result<> writeData(std::string_view bytes, const FileURL& url, WriteMode mode) const;
};

}  // namespace platform
