// Archives and disk images of ours written by hand, apart from the disk image tool, so that a
// change to the layout that would refuse existing images shows.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

/// One entry of an archive written by hand.
struct ArchiveEntry {
  enum class Kind { file, folder, symlink, hardlink, charDevice };
  Kind kind = Kind::file;
  std::string path;
  std::string data;  ///< File contents.
  std::string link;  ///< Target of a symbolic or hard link.
  std::map<std::string, std::string> xattrs;
};

ArchiveEntry fileEntry(std::string path, std::string data);
ArchiveEntry folderEntry(std::string path);
ArchiveEntry symlinkEntry(std::string path, std::string target);
ArchiveEntry hardlinkEntry(std::string path, std::string target);

/// Writes `entries` as an archive of libarchive's `format` (an ARCHIVE_FORMAT_* value),
/// optionally gzip-compressed, making the file's folders first.
void writeArchive(const fs::path& file, const std::vector<ArchiveEntry>& entries, int format,
                  bool gzip = false);

/// The entries of an image of ours for volume `volumeName`: the header entry, `contents` and
/// (when `withEnd`) the end entry.
std::vector<ArchiveEntry> imageEntries(const std::string& volumeName,
                                       std::vector<ArchiveEntry> contents, bool withEnd = true);

/// Writes an image of ours by hand.
void writeImage(const fs::path& file, const std::string& volumeName,
                std::vector<ArchiveEntry> contents);

}  // namespace testsupport
