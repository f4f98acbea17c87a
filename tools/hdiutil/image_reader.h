// Reading an image: its first entry, then its contents, extracted with libarchive's disk
// writers and their safety checks, and at the end the check of every byte against the digest
// that the image records.
#pragma once

#include <string>
#include <string_view>

#include <memory>

#include "archive_handles.h"
#include "disk_image.h"
#include "image_stream.h"

namespace hdiutil {

class DiskWriters;

/// An image opened far enough to know its volume name.
class ImageReader {
 public:
  /// Opens the image at host path `hostPath` and reads its first entry. `context` begins every
  /// error message, e.g. `could not attach "App.dmg"`. Fails with not_an_image for a file that
  /// is not an image of ours, unsupported_layout for one of another layout (such as the first,
  /// which had no digest), bad_volume_name or reserved_name when the recorded name is not
  /// usable, damaged_image when the first entry is damaged. `workers` threads will write the
  /// contents and set how many digest them (see extractImage); 0 for this machine's.
  static Result<ImageReader> open(const std::string& hostPath, const std::string& context,
                                  unsigned workers = 0);

  const std::string& volumeName() const { return volumeName_; }

  /// Extracts the contents into the existing host folder `destination`, then checks the
  /// image's digest; `destination` may hold part of the contents on failure. Fails with
  /// damaged_image when any byte of the image is not as create wrote it, unsafe_entry,
  /// reserved_name or unsupported_entry for what a hand-made image holds, the OS error for
  /// what the disk refused.
  Result<void> extractInto(const std::string& destination, Warnings* warnings);

 private:
  ImageReader(std::unique_ptr<ImageStream> stream, ReadArchive archive, std::string context,
              unsigned workers)
      : stream_(std::move(stream)),
        archive_(std::move(archive)),
        context_(std::move(context)),
        workers_(workers) {}

  Error fail(ImageErrc code, const std::string& detail) const {
    return Error(code, context_ + " (" + detail + ")");
  }
  Error entryFail(std::error_code code, std::string_view entryPath, const std::string& why) const {
    return Error(code,
                 context_ + " (entry " + platform::text::quoted(entryPath) + ": " + why + ")");
  }

  /// Reads the first entry.
  Result<void> readHeader();
  /// Extracts every entry up to the end entry, which checkEnd() takes, through `writers`.
  Result<void> extractEntries(DiskWriters& writers, Warnings* warnings);
  /// `error`, or the damage that the image's digest shows when it ends as an image of ours:
  /// a damaged image may fail to parse long before its end.
  Error diagnose(Error error);
  /// Checks the end entry, that nothing follows it, and every byte against its digest.
  Result<void> checkEnd(archive_entry* entry);
  /// Refuses what an entry of the contents may not be and makes the rest safe to write: the
  /// path `rel` inside the volume, no set-ID bits, only user extended attributes.
  Result<void> prepareEntry(archive_entry* entry, const std::string& shown, const std::string& rel);

  std::unique_ptr<ImageStream> stream_;
  ReadArchive archive_;  ///< reads from stream_
  std::string context_;
  unsigned workers_;  ///< the disk writers' threads
  std::string volumeName_;
};

}  // namespace hdiutil
