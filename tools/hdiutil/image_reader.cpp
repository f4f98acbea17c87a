// Reading an image and extracting its contents into a folder.
#include "image_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "image_layout.h"
#include "platform/posix/file_descriptor.h"

namespace hdiutil {
namespace {

// Large reads keep attach as fast as a plain extraction of the same archive.
constexpr size_t kReadBlockBytes = 1024 * 1024;

/// Reads the data of the current entry when it is a small regular file.
std::optional<std::string> readSmallEntry(archive* a, archive_entry* entry) {
  if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
    return std::nullopt;
  }
  const la_int64_t size = archive_entry_size(entry);
  if (size < 0 || static_cast<size_t>(size) > kMaxMarkerBytes) return std::nullopt;
  std::string text(static_cast<size_t>(size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const la_ssize_t n = archive_read_data(a, text.data() + got, text.size() - got);
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return text;
}

/// Puts the process in a folder and brings it back to where it was.
class WorkingFolder {
 public:
  WorkingFolder() = default;
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;
  ~WorkingFolder() {
    if (entered_ && fchdir(saved_.get()) != 0) {
      // Nothing sensible is left to do; the caller's relative paths are lost either way.
    }
  }

  std::error_code enter(const std::string& folder) {
    saved_.reset(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!saved_.valid()) return systemCode(errno);
    if (chdir(folder.c_str()) != 0) return systemCode(errno);
    entered_ = true;
    return {};
  }

 private:
  platform::posix::ScopedFd saved_;
  bool entered_ = false;
};

/// Keeps only extended attributes in the "user." namespace: others could grant privileges
/// (security.capability) or belong to the host (trusted.*, system.*).
void keepUserXattrs(archive_entry* entry) {
  struct Xattr {
    std::string name;
    std::string value;
  };
  std::vector<Xattr> kept;
  archive_entry_xattr_reset(entry);
  const char* name = nullptr;
  const void* value = nullptr;
  size_t size = 0;
  bool dropped = false;
  while (archive_entry_xattr_next(entry, &name, &value, &size) == ARCHIVE_OK) {
    if (name && std::string_view(name).substr(0, 5) == "user.") {
      kept.push_back({name, std::string(static_cast<const char*>(value), size)});
    } else {
      dropped = true;
    }
  }
  if (!dropped) return;
  archive_entry_xattr_clear(entry);
  for (const auto& x : kept) {
    archive_entry_xattr_add_entry(entry, x.name.c_str(), x.value.data(), x.value.size());
  }
}

/// libarchive's disk writer with the checks that keep every entry inside the working folder.
WriteArchive newDiskWriter() {
  WriteArchive disk(archive_write_disk_new());
  if (!disk) return disk;
  archive_write_disk_set_options(
      disk.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_XATTR |
                      ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                      ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
  return disk;
}

}  // namespace

Result<ImageReader> ImageReader::open(const std::string& hostPath, const std::string& context) {
  struct stat st {};
  if (stat(hostPath.c_str(), &st) != 0) return Error::fromErrno(errno, context);
  if (S_ISDIR(st.st_mode)) return Error::fromErrno(EISDIR, context);
  if (!S_ISREG(st.st_mode)) return Error(ImageErrc::not_an_image, context + " (not a file)");

  ReadArchive a(archive_read_new());
  if (!a) return Error::fromErrno(ENOMEM, context);
  // Tar only and no filters: a compressed or foreign archive is not an image of ours.
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), hostPath.c_str(), kReadBlockBytes) != ARCHIVE_OK) {
    return Error(archiveCode(a.get(), ImageErrc::not_an_image),
                 context + " (" + archiveText(a.get()) + ")");
  }
  archive_entry* entry = nullptr;
  const int r = archive_read_next_header(a.get(), &entry);
  if (r == ARCHIVE_EOF) return Error(ImageErrc::not_an_image, context + " (empty)");
  if (r < ARCHIVE_WARN) {
    return Error(archiveCode(a.get(), ImageErrc::not_an_image),
                 context + " (" + archiveText(a.get()) + ")");
  }
  const char* path = archive_entry_pathname(entry);
  if (!path || std::string_view(path) != kImageMarkerName) {
    return Error(ImageErrc::not_an_image,
                 context + " (its first entry is " + inQuotes(path ? path : "") + ")");
  }
  const auto text = readSmallEntry(a.get(), entry);
  const auto name = text ? parseImageMarker(*text) : std::nullopt;
  if (!name) return Error(ImageErrc::not_an_image, context + " (unknown image header)");
  if (!isValidVolumeName(*name)) {
    return Error(ImageErrc::bad_volume_name, context + " (volume name " + inQuotes(*name) + ")");
  }
  return ImageReader(std::move(a), context, *name);
}

Result<void> ImageReader::checkEnd(archive_entry* entry) {
  const auto text = readSmallEntry(archive_.get(), entry);
  if (!text || *text != kImageEndText) return fail(ImageErrc::damaged_image, "bad end marker");
  archive_entry* next = nullptr;
  const int r = archive_read_next_header(archive_.get(), &next);
  if (r == ARCHIVE_EOF) return {};
  if (r < ARCHIVE_WARN) return fail(ImageErrc::damaged_image, archiveText(archive_.get()));
  return fail(ImageErrc::damaged_image, "entries after the end marker");
}

Result<void> ImageReader::extractInto(const std::string& destination, Warnings* warnings) {
  // Declared before the writer so that the writer, whose closing still sets the modes and
  // times of folders by their relative paths, goes while the working folder is `destination`.
  WorkingFolder here;
  if (const auto ec = here.enter(destination)) return Error(ec, context_ + " (" + destination + ")");
  const WriteArchive disk = newDiskWriter();
  if (!disk) return Error::fromErrno(ENOMEM, context_);

  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(archive_.get(), &entry);
    if (r == ARCHIVE_EOF) return fail(ImageErrc::damaged_image, "the end marker is missing");
    if (r < ARCHIVE_WARN) return fail(ImageErrc::damaged_image, archiveText(archive_.get()));
    if (r == ARCHIVE_WARN && warnings) warnings->push_back(archiveText(archive_.get()));

    const char* rawPath = archive_entry_pathname(entry);
    if (!rawPath) return fail(ImageErrc::damaged_image, "an entry has no readable name");
    const std::string shown = rawPath;
    const auto rel = containedPath(shown);
    if (!rel || rel->empty()) {
      return entryFail(ImageErrc::unsafe_entry, shown, "absolute, climbing or the volume itself");
    }
    if (*rel == kImageMarkerName) return checkEnd(entry);
    if (auto prepared = prepareEntry(entry, shown, *rel); !prepared) return prepared;
    if (auto written = writeEntry(disk.get(), entry, shown, warnings); !written) return written;
  }
}

Result<void> ImageReader::prepareEntry(archive_entry* entry, const std::string& shown,
                                       const std::string& rel) {
  if (rel == kVolumeMarkerName) return entryFail(ImageErrc::reserved_name, shown, "reserved name");
  if (const char* link = archive_entry_hardlink(entry)) {
    const auto target = containedPath(link);
    if (!target || target->empty()) {
      return entryFail(ImageErrc::unsafe_entry, shown, "hard link to " + inQuotes(link));
    }
    if (*target == kVolumeMarkerName) {
      return entryFail(ImageErrc::reserved_name, shown, "hard link to a reserved name");
    }
    // Images of ours never carry data in a hard link; libarchive would write such data into
    // the file the link names.
    if (archive_entry_size(entry) > 0) {
      return entryFail(ImageErrc::damaged_image, shown, "hard link with data");
    }
    archive_entry_set_hardlink(entry, target->c_str());
  } else if (!isImageEntryType(entry)) {
    return entryFail(ImageErrc::unsupported_entry, shown, "special file");
  }
  archive_entry_set_pathname(entry, rel.c_str());
  if (archive_entry_filetype(entry) != AE_IFDIR) {
    // Volumes of disk images are mounted without set-user-ID and set-group-ID effects.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & ~mode_t(S_ISUID | S_ISGID));
  }
  keepUserXattrs(entry);
  return {};
}

Result<void> ImageReader::writeEntry(archive* disk, archive_entry* entry, const std::string& shown,
                                     Warnings* warnings) {
  const auto warn = [&] {
    if (warnings) warnings->push_back(archiveText(disk));
  };
  int r = archive_write_header(disk, entry);
  if (r < ARCHIVE_WARN) {
    return entryFail(archiveCode(disk, ImageErrc::unsafe_entry), shown, archiveText(disk));
  }
  if (r == ARCHIVE_WARN) warn();
  if (archive_entry_size(entry) > 0) {
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      r = archive_read_data_block(archive_.get(), &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return fail(ImageErrc::damaged_image, archiveText(archive_.get()));
      if (archive_write_data_block(disk, block, size, offset) < ARCHIVE_WARN) {
        return entryFail(archiveCode(disk, systemCode(EIO)), shown, archiveText(disk));
      }
    }
  }
  r = archive_write_finish_entry(disk);
  if (r < ARCHIVE_WARN) {
    return entryFail(archiveCode(disk, systemCode(EIO)), shown, archiveText(disk));
  }
  if (r == ARCHIVE_WARN) warn();
  return {};
}

}  // namespace hdiutil
