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
  enum class Kind {
    file,
    folder,
    symlink,
    hardlink,
    charDevice,
    /// The end entry of an image: its data is the end record, with the digest of every byte
    /// of the archive before that data, which writeArchive works out (`data` is not used).
    imageEnd,
  };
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
/// optionally gzip-compressed, making the file's folders first. The archive ends right after
/// its closing blocks, as images do. (The digest of an imageEnd entry is only right for an
/// uncompressed archive.)
void writeArchive(const fs::path& file, const std::vector<ArchiveEntry>& entries, int format,
                  bool gzip = false);

/// How imageEntries frames an image's contents.
enum class ImageFraming {
  whole,        ///< the header entry and the end entry with its digest, as create writes them
  withoutEnd,   ///< no end entry: an image cut short between two entries
  firstLayout,  ///< the header and end entries of layout 1, which recorded no digest
};

/// The entries of an image of ours for volume `volumeName`: the header entry, `contents` and
/// the end entry, as `framing` says.
std::vector<ArchiveEntry> imageEntries(const std::string& volumeName,
                                       std::vector<ArchiveEntry> contents,
                                       ImageFraming framing = ImageFraming::whole);

/// Writes an image of ours by hand (a pax archive of imageEntries).
void writeImage(const fs::path& file, const std::string& volumeName,
                std::vector<ArchiveEntry> contents);

}  // namespace testsupport
