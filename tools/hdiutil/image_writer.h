// Writing an image of a folder: libarchive reads the folder and writes the pax archive into a
// temporary file beside the image, which becomes the image only when whole.
#pragma once

#include <string>

#include "disk_image.h"

namespace hdiutil {

/// What an image is made of and where it goes, as host paths.
struct ImageJob {
  std::string sourceHost;  ///< an existing folder
  std::string volumeName;  ///< valid (isValidVolumeName)
  std::string imageHost;
  bool overwrite = false;  ///< replace an existing image instead of refusing it
  std::string context;     ///< begins every error message
};

/// Writes the image of `job.sourceHost` at `job.imageHost`; on failure nothing is left there,
/// nor beside it. Fails with EEXIST for an image that exists without `job.overwrite`,
/// reserved_name or unsupported_entry for what the folder holds, the OS error otherwise.
Result<Warnings> writeImageFile(const ImageJob& job);

}  // namespace hdiutil
