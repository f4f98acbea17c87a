// The layout of an image (see disk_image.h): the texts of the two framing entries, the tail
// that the digest does not cover, and how entry paths relate to the volume.
#pragma once

#include <archive_entry.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "disk_image.h"

namespace hdiutil {

/// The layout this tool writes and reads. Layout 1 recorded no digest.
inline constexpr int kImageLayout = 2;

/// The most data a framing entry of ours holds; a larger one is not ours.
inline constexpr size_t kMaxMarkerBytes = size_t{64} * 1024;

/// What the first entry records.
struct ImageHeader {
  int layout = 0;
  std::string volumeName;  ///< empty for a layout other than kImageLayout
};

/// The text of the first entry, recording `volumeName`, in layout kImageLayout.
std::string imageMarkerText(std::string_view volumeName);

/// What the first entry's text records, or nothing when the text is not ours.
std::optional<ImageHeader> parseImageMarker(std::string_view text);

/// The size of the end record, the data of the last entry:
/// "hdiutil-image end\nsha256 <64 lower-case hex digits>\n".
inline constexpr size_t kEndRecordBytes = 90;

/// The end record carrying `hexDigest`.
std::string endRecordText(std::string_view hexDigest);

/// The digest an end record carries, or nothing when `text` is not an end record.
std::optional<std::string> parseEndRecord(std::string_view text);

/// What an image ends with: the end record padded with zeros to a whole tar block, then the
/// archive's two zero closing blocks. The digest covers every byte of the image before it,
/// the headers of the last entry included.
inline constexpr size_t kImageTailBytes = 512 + 1024;

/// The tail of an image whose end record is `endRecord`.
std::string imageTail(std::string_view endRecord);

/// The path inside the volume that `entryPath` names, with "." and empty components dropped;
/// nothing when it is absolute or has a ".." component. The volume itself is "".
std::optional<std::string> containedPath(std::string_view entryPath);

/// Whether an entry of `entry`'s kind can be in an image: files, folders, symbolic links and
/// named pipes, not devices or sockets.
bool isImageEntryType(archive_entry* entry);

/// The first component of the relative path `relPath`.
std::string topComponent(std::string_view relPath);

/// Whether `name` begins like the names of the tool's own records and work folders.
bool isReservedVolumeName(std::string_view name);

}  // namespace hdiutil
