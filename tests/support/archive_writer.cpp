// Archives and disk images of ours written by hand.
#include "archive_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>

#include <memory>
#include <stdexcept>
#include <utility>

namespace testsupport {
namespace {

struct ArchiveWriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

}  // namespace

ArchiveEntry fileEntry(std::string path, std::string data) {
  return {ArchiveEntry::Kind::file, std::move(path), std::move(data), {}, {}};
}
ArchiveEntry folderEntry(std::string path) {
  return {ArchiveEntry::Kind::folder, std::move(path), {}, {}, {}};
}
ArchiveEntry symlinkEntry(std::string path, std::string target) {
  return {ArchiveEntry::Kind::symlink, std::move(path), {}, std::move(target), {}};
}
ArchiveEntry hardlinkEntry(std::string path, std::string target) {
  return {ArchiveEntry::Kind::hardlink, std::move(path), {}, std::move(target), {}};
}

void writeArchive(const fs::path& file, const std::vector<ArchiveEntry>& entries, int format,
                  bool gzip) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  std::unique_ptr<archive, ArchiveWriteFree> a(archive_write_new());
  const auto failed = [&](const std::string& what) {
    const char* why = archive_error_string(a.get());
    return std::runtime_error(what + ": " + (why ? why : "unknown error"));
  };
  if (archive_write_set_format(a.get(), format) != ARCHIVE_OK ||
      (gzip && archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK) ||
      archive_write_open_filename(a.get(), file.c_str()) != ARCHIVE_OK) {
    throw failed("cannot write " + file.string());
  }
  for (const auto& spec : entries) {
    std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), spec.path.c_str());
    archive_entry_set_mtime(e.get(), 1000000000, 0);
    switch (spec.kind) {
      case ArchiveEntry::Kind::file:
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_perm(e.get(), 0644);
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(spec.data.size()));
        break;
      case ArchiveEntry::Kind::folder:
        archive_entry_set_filetype(e.get(), AE_IFDIR);
        archive_entry_set_perm(e.get(), 0755);
        break;
      case ArchiveEntry::Kind::symlink:
        archive_entry_set_filetype(e.get(), AE_IFLNK);
        archive_entry_set_perm(e.get(), 0777);
        archive_entry_set_symlink(e.get(), spec.link.c_str());
        break;
      case ArchiveEntry::Kind::hardlink:
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_perm(e.get(), 0644);
        archive_entry_set_hardlink(e.get(), spec.link.c_str());
        archive_entry_set_size(e.get(), 0);
        break;
      case ArchiveEntry::Kind::charDevice:
        archive_entry_set_filetype(e.get(), AE_IFCHR);
        archive_entry_set_perm(e.get(), 0666);
        archive_entry_set_rdev(e.get(), makedev(1, 3));
        break;
    }
    for (const auto& [name, value] : spec.xattrs) {
      archive_entry_xattr_add_entry(e.get(), name.c_str(), value.data(), value.size());
    }
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) {
      throw failed("cannot write entry " + spec.path);
    }
    if (!spec.data.empty() &&
        archive_write_data(a.get(), spec.data.data(), spec.data.size()) !=
            static_cast<la_ssize_t>(spec.data.size())) {
      throw failed("cannot write the data of " + spec.path);
    }
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) throw failed("cannot finish " + file.string());
}

std::vector<ArchiveEntry> imageEntries(const std::string& volumeName,
                                       std::vector<ArchiveEntry> contents, bool withEnd) {
  std::vector<ArchiveEntry> entries{
      fileEntry(".hdiutil-image", "hdiutil-image 1\nvolume-name " + volumeName + "\n")};
  for (auto& c : contents) entries.push_back(std::move(c));
  if (withEnd) entries.push_back(fileEntry(".hdiutil-image", "hdiutil-image end\n"));
  return entries;
}

void writeImage(const fs::path& file, const std::string& volumeName,
                std::vector<ArchiveEntry> contents) {
  writeArchive(file, imageEntries(volumeName, std::move(contents)),
               ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE);
}

}  // namespace testsupport
