// The layout of an image (see disk_image.h): the texts of the two framing entries, and how
// entry paths relate to the volume.
#pragma once

#include <archive_entry.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "disk_image.h"

namespace hdiutil {

/// The text of the end entry.
inline constexpr std::string_view kImageEndText = "hdiutil-image end\n";
/// The most data a framing entry of ours holds; a larger one is not ours.
inline constexpr size_t kMaxMarkerBytes = 64 * 1024;

/// The text of the first entry, recording `volumeName`.
std::string imageMarkerText(std::string_view volumeName);

/// The volume name recorded in the first entry's text, or nothing when the text is not ours.
std::optional<std::string> parseImageMarker(std::string_view text);

/// The path inside the volume that `entryPath` names, with "." and empty components dropped;
/// nothing when it is absolute or has a ".." component. The volume itself is "".
std::optional<std::string> containedPath(std::string_view entryPath);

/// Whether an entry of `entry`'s kind can be in an image: files, folders, symbolic links and
/// named pipes, not devices or sockets.
bool isImageEntryType(archive_entry* entry);

/// The first component of the relative path `relPath`.
std::string topComponent(std::string_view relPath);

}  // namespace hdiutil
