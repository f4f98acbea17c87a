// Reading an image and extracting its contents into a folder.
#include "image_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "disk_writers.h"
#include "image_layout.h"
#include "platform/linux/open_flags_linux.h"
#include "platform/posix/file_descriptor.h"

namespace hdiutil {
namespace {

/// The data of the current entry when it is a small regular file, nothing when it is not;
/// fails (with no message of its own) when libarchive cannot read the data.
Result<std::optional<std::string>> readSmallEntry(archive* a, archive_entry* entry) {
  if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
    return std::optional<std::string>();
  }
  const la_int64_t size = archive_entry_size(entry);
  if (size < 0 || static_cast<size_t>(size) > kMaxMarkerBytes) {
    return std::optional<std::string>();
  }
  std::string text(static_cast<size_t>(size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const la_ssize_t n = archive_read_data(a, text.data() + got, text.size() - got);
    if (n <= 0) return Error(archiveCode(a, ImageErrc::damaged_image), archiveText(a));
    got += static_cast<size_t>(n);
  }
  return std::optional<std::string>(std::move(text));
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
    saved_.reset(open(".", platform::linux_host::kFolderPath));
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

}  // namespace

Result<ImageReader> ImageReader::open(const std::string& hostPath, const std::string& context,
                                      unsigned workers) {
  const unsigned writers =
      workers == 0 ? DiskWriters::defaultWorkers() : std::max(workers, kMinExtractWorkers);
  auto stream = ImageStream::open(
      hostPath, context, workers == 0 ? ImageStream::defaultHashers() : std::min(writers / 4, 4u));
  if (!stream) return stream.error();
  ReadArchive a(archive_read_new());
  if (!a) return Error::fromErrno(ENOMEM, context);
  // Tar only and no filters: a compressed or foreign archive is not an image of ours.
  archive_read_support_format_tar(a.get());
  ImageReader reader(std::move(stream.value()), std::move(a), context, writers);
  if (auto header = reader.readHeader(); !header) return reader.diagnose(header.error());
  return reader;
}

Result<void> ImageReader::readHeader() {
  const auto notAnImage = [&] {
    return Error(archiveCode(archive_.get(), ImageErrc::not_an_image),
                 context_ + " (" + archiveText(archive_.get()) + ")");
  };
  if (stream_->openArchive(archive_.get()) != ARCHIVE_OK) return notAnImage();
  archive_entry* entry = nullptr;
  const int r = archive_read_next_header(archive_.get(), &entry);
  if (r == ARCHIVE_EOF) return fail(ImageErrc::not_an_image, "empty");
  if (r < ARCHIVE_WARN) return notAnImage();
  const char* path = archive_entry_pathname(entry);
  if (!path || std::string_view(path) != kImageMarkerName) {
    return fail(ImageErrc::not_an_image,
                "its first entry is " + platform::text::quoted(path ? path : ""));
  }
  const auto text = readSmallEntry(archive_.get(), entry);
  if (!text) return Error(text.error().code(), context_ + " (" + text.error().what() + ")");
  const auto header = text.value() ? parseImageMarker(*text.value()) : std::nullopt;
  if (!header) return fail(ImageErrc::not_an_image, "unknown image header");
  if (header->layout < kImageLayout) {
    return fail(ImageErrc::unsupported_layout,
                "layout " + std::to_string(header->layout) +
                    " of an earlier hdiutil, without a digest: make it again with hdiutil create");
  }
  if (header->layout != kImageLayout) {
    return fail(ImageErrc::unsupported_layout, "layout " + std::to_string(header->layout));
  }
  const std::string& name = header->volumeName;
  if (!isValidVolumeName(name)) {
    return fail(ImageErrc::bad_volume_name, "volume name " + platform::text::quoted(name));
  }
  if (isReservedVolumeName(name)) {
    return fail(ImageErrc::reserved_name, "volume name " + platform::text::quoted(name));
  }
  volumeName_ = name;
  return {};
}

Error ImageReader::diagnose(Error error) {
  if (error.code().category() != imageCategory()) return error;
  const auto checked = stream_->checkIfOurs();
  if (!checked || checked.value().integrity != Integrity::kDamaged) return error;
  return fail(ImageErrc::damaged_image, checked.value().detail);
}

Result<void> ImageReader::checkEnd(archive_entry* entry) {
  const auto text = readSmallEntry(archive_.get(), entry);
  if (!text) return Error(text.error().code(), context_ + " (" + text.error().what() + ")");
  if (!text.value() || !parseEndRecord(*text.value())) {
    return fail(ImageErrc::damaged_image, "bad end marker");
  }
  archive_entry* next = nullptr;
  const int r = archive_read_next_header(archive_.get(), &next);
  if (r < ARCHIVE_WARN) return fail(ImageErrc::damaged_image, archiveText(archive_.get()));
  if (r != ARCHIVE_EOF) return fail(ImageErrc::damaged_image, "entries after the end marker");
  const auto checked = stream_->check();
  if (!checked) return checked.error();
  if (checked.value().integrity != Integrity::kIntact) {
    return fail(ImageErrc::damaged_image, checked.value().detail);
  }
  return {};
}

Result<void> ImageReader::extractInto(const std::string& destination, Warnings* warnings) {
  // Entered before the writers exist and left after they are gone: closing them still sets
  // the modes and times of folders by their relative paths.
  WorkingFolder here;
  if (const auto ec = here.enter(destination))
    return Error(ec, context_ + " (" + destination + ")");
  auto extracted = [&]() -> Result<void> {
    DiskWriters writers(context_, workers_, stream_.get());
    if (auto started = writers.start(); !started) return started;
    if (auto entries = extractEntries(writers, warnings); !entries) return entries;
    return writers.finish(warnings);
  }();
  if (!extracted) return diagnose(extracted.error());
  return {};
}

Result<void> ImageReader::extractEntries(DiskWriters& writers, Warnings* warnings) {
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
    if (auto written = writers.write(archive_.get(), entry, *rel, shown); !written) return written;
  }
}

Result<void> ImageReader::prepareEntry(archive_entry* entry, const std::string& shown,
                                       const std::string& rel) {
  if (rel == kVolumeMarkerName) return entryFail(ImageErrc::reserved_name, shown, "reserved name");
  if (const char* link = archive_entry_hardlink(entry)) {
    const auto target = containedPath(link);
    if (!target || target->empty()) {
      return entryFail(ImageErrc::unsafe_entry, shown,
                       "hard link to " + platform::text::quoted(link));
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

}  // namespace hdiutil
