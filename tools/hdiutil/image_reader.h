// Reading an image: its first entry, then its contents, extracted with libarchive's disk
// writer and its safety checks.
#pragma once

#include <string>
#include <string_view>

#include "archive_handles.h"
#include "disk_image.h"

namespace hdiutil {

/// An image opened far enough to know its volume name.
class ImageReader {
 public:
  /// Opens the image at host path `hostPath` and reads its first entry. `context` begins every
  /// error message, e.g. `could not attach "App.dmg"`. Fails with not_an_image for a file that
  /// is not an image of ours, bad_volume_name when the recorded name is unusable.
  static Result<ImageReader> open(const std::string& hostPath, const std::string& context);

  const std::string& volumeName() const { return volumeName_; }

  /// Extracts the contents into the existing host folder `destination`, which may hold part of
  /// them on failure. Fails with damaged_image, unsafe_entry, reserved_name or
  /// unsupported_entry for what the image holds, with the OS error for what the disk refused.
  Result<void> extractInto(const std::string& destination, Warnings* warnings);

 private:
  ImageReader(ReadArchive archive, std::string context, std::string volumeName)
      : archive_(std::move(archive)), context_(std::move(context)),
        volumeName_(std::move(volumeName)) {}

  Error fail(ImageErrc code, const std::string& detail) const {
    return Error(code, context_ + " (" + detail + ")");
  }
  Error entryFail(std::error_code code, std::string_view entryPath, const std::string& why) const {
    return Error(code, context_ + " (entry " + inQuotes(entryPath) + ": " + why + ")");
  }

  /// Checks the end entry and that nothing follows it.
  Result<void> checkEnd(archive_entry* entry);
  /// Refuses what an entry of the contents may not be and makes the rest safe to write: the
  /// path `rel` inside the volume, no set-ID bits, only user extended attributes.
  Result<void> prepareEntry(archive_entry* entry, const std::string& shown, const std::string& rel);
  /// Writes one prepared entry, with its data, through the disk writer `disk`.
  Result<void> writeEntry(archive* disk, archive_entry* entry, const std::string& shown,
                          Warnings* warnings);

  ReadArchive archive_;
  std::string context_;
  std::string volumeName_;
};

}  // namespace hdiutil
