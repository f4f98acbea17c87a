// Disk images of the stand-in disk image tool: making an image of a folder, attaching it as a
// folder under /Volumes, and detaching that folder again. What an image holds, byte for byte:
// docs/disk-image-tool.md.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "image_error.h"
#include "platform/error.h"

namespace hdiutil {

using platform::Error;
using platform::Result;

/// Name of the framing entries inside an image; never extracted.
inline constexpr std::string_view kImageMarkerName = ".hdiutil-image";
/// Name of the file at a volume's root that tells that attach made the volume.
inline constexpr std::string_view kVolumeMarkerName = ".hdiutil-volume";

/// What `create` needs. Paths are as a user gives them: absolute ones inside the system root,
/// relative ones from the working folder.
struct CreateRequest {
  std::string sourceFolder;
  std::string volumeName;  ///< Empty: the source folder's own name.
  std::string imagePath;
  bool overwrite = false;  ///< Replace an existing image instead of refusing it.
};

/// Messages that did not stop an operation, e.g. an extended attribute the file system refused.
using Warnings = std::vector<std::string>;

/// A volume that attach made.
struct AttachedVolume {
  std::string mountPath;  ///< Inside the system root, e.g. "/Volumes/App 1".
  Warnings warnings;
};

/// Whether `name` can name a volume: one non-empty path component, without control characters.
/// Names of the tool's own (".hdiutil-...") pass, but create and attach refuse them.
bool isValidVolumeName(std::string_view name);

/// Writes an image of the contents of `request.sourceFolder`. The image appears whole or not at
/// all: it is written beside its final path and moved there at the end. Fails with
/// bad_volume_name, or reserved_name for a volume name that begins like the tool's hidden work
/// folders in /Volumes (".hdiutil-").
Result<Warnings> createImage(const CreateRequest& request);

/// Makes a new folder under /Volumes named after the image's volume (with " 1", " 2", ... when
/// the name is taken) and extracts the image into it. The volume is assembled out of sight and
/// appears only once every byte of the image has matched its digest; on failure nothing is
/// left behind. Fails with not_an_image, unsupported_layout, damaged_image, unsafe_entry,
/// reserved_name, unsupported_entry or bad_volume_name for the image, the OS error otherwise.
Result<AttachedVolume> attachImage(const std::string& imagePath);

/// Removes a volume folder that attachImage made, without following symbolic links.
/// Returns the volume's path inside the system root.
Result<std::string> detachVolume(const std::string& volumePath);

/// The fewest threads that write a volume while the image is read (disk_writers.h).
inline constexpr unsigned kMinExtractWorkers = 2;

/// Extracts the image at host path `imagePath` (not mapped through the system root) into the
/// existing host folder `destination`, refusing any entry that would land outside it, then
/// checks the image against its digest. Returns the volume name recorded in the image. On
/// failure `destination` may hold part of the contents. `workers` threads write the volume
/// (at least kMinExtractWorkers) and one for every four of them digests the image (up to four;
/// with fewer than four writers the reading thread digests it); 0 sets both by the processors
/// this process may use, as attach does.
/// It changes the process's working folder while it runs (as extraction with libarchive's
/// safety checks needs relative paths) and its umask (which libarchive's writers on several
/// threads would otherwise race on), and restores both, so it is not for use from several
/// threads at once. This is the image reader that fuzzers drive.
Result<std::string> extractImage(const std::string& imagePath, const std::string& destination,
                                 Warnings* warnings = nullptr, unsigned workers = 0);

}  // namespace hdiutil
