// Writing an image of a folder.
#include "image_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "archive_handles.h"
#include "image_file.h"
#include "image_layout.h"

namespace fs = std::filesystem;

namespace hdiutil {
namespace {

constexpr size_t kCopyBufferBytes = size_t{1024} * 1024;

/// A file that must not go into the image: the image itself and its temporary file.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool matches(archive_entry* e) const {
    return archive_entry_dev_is_set(e) && archive_entry_ino_is_set(e) &&
           static_cast<dev_t>(archive_entry_dev(e)) == dev &&
           static_cast<ino_t>(archive_entry_ino64(e)) == ino;
  }
};

/// A framing entry of ours holding `size` bytes.
Entry markerEntry(size_t size) {
  Entry entry(archive_entry_new());
  if (!entry) return entry;
  archive_entry_set_pathname(entry.get(), std::string(kImageMarkerName).c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
  archive_entry_set_mtime(entry.get(), std::time(nullptr), 0);
  return entry;
}

/// Writes the first entry, recording the volume name.
bool writeHeaderEntry(archive* w, const std::string& volumeName) {
  const std::string text = imageMarkerText(volumeName);
  const Entry entry = markerEntry(text.size());
  return entry && archive_write_header(w, entry.get()) >= ARCHIVE_WARN &&
         archive_write_data(w, text.data(), text.size()) == static_cast<la_ssize_t>(text.size()) &&
         archive_write_finish_entry(w) >= ARCHIVE_WARN;
}

/// Writes the end entry, whose data records the digest of every byte before it, and closes
/// the archive. Fails when libarchive does, and when it lays the image's end out otherwise
/// than attach expects it (see kImageTailBytes).
Result<void> writeEndEntryAndClose(archive* w, ImageOutput& output, const std::string& context) {
  const auto writeFail = [&] {
    return Error(archiveCode(w, systemCode(EIO)), context + " (" + archiveText(w) + ")");
  };
  const Entry entry = markerEntry(kEndRecordBytes);
  if (!entry || archive_write_header(w, entry.get()) < ARCHIVE_WARN) return writeFail();
  const uint64_t digested = output.bytesWritten();
  const std::string text = endRecordText(output.finishDigest());
  if (archive_write_data(w, text.data(), text.size()) != static_cast<la_ssize_t>(text.size()) ||
      archive_write_finish_entry(w) < ARCHIVE_WARN || archive_write_close(w) != ARCHIVE_OK) {
    return writeFail();
  }
  if (output.bytesWritten() != digested + kImageTailBytes) {
    return Error(ImageErrc::damaged_image,
                 context + " (libarchive did not end the image as attach expects)");
  }
  return {};
}

/// The walk of the source folder that writes each item as an entry of the image `w`.
class SourceWalk {
 public:
  SourceWalk(archive* w, const ImageJob& job, std::vector<FileId> skip, Warnings& warnings)
      : w_(w), job_(job), skip_(std::move(skip)), warnings_(warnings) {}

  /// Writes every item below the source folder.
  Result<void> writeAll() {
    if (auto opened = open(); !opened) return opened;
    const std::string prefix = job_.sourceHost == "/" ? "/" : job_.sourceHost + "/";
    for (;;) {
      const int r = archive_read_next_header2(disk_.get(), entry_.get());
      if (r == ARCHIVE_EOF) return {};
      if (r < ARCHIVE_WARN) return readFail(job_.sourceHost);
      if (r == ARCHIVE_WARN) warnings_.push_back(archiveText(disk_.get()));

      const std::string full = archive_entry_pathname(entry_.get());
      if (full == job_.sourceHost) {
        archive_read_disk_descend(disk_.get());
        continue;
      }
      const auto rel = relativePath(full, prefix);
      if (!rel) return rel.error();
      if (rel.value().empty()) continue;
      if (archive_read_disk_can_descend(disk_.get())) archive_read_disk_descend(disk_.get());
      archive_entry_set_pathname(entry_.get(), rel.value().c_str());
      if (auto written = writeEntry(full); !written) return written;
    }
  }

 private:
  Result<void> open() {
    disk_.reset(archive_read_disk_new());
    resolver_.reset(archive_entry_linkresolver_new());
    entry_.reset(archive_entry_new());
    if (!disk_ || !resolver_ || !entry_) return Error::fromErrno(ENOMEM, job_.context);
    archive_entry_linkresolver_set_strategy(resolver_.get(), archive_format(w_));
    // Symbolic links are kept as links; only a source folder given as a link is followed.
    archive_read_disk_set_symlink_hybrid(disk_.get());
    archive_read_disk_set_standard_lookup(disk_.get());
    // Attach restores neither ACLs nor file flags, and holes are stored as zeros.
    archive_read_disk_set_behavior(disk_.get(), ARCHIVE_READDISK_NO_ACL |
                                                    ARCHIVE_READDISK_NO_FFLAGS |
                                                    ARCHIVE_READDISK_NO_SPARSE);
    if (archive_read_disk_open(disk_.get(), job_.sourceHost.c_str()) != ARCHIVE_OK) {
      return readFail(job_.sourceHost);
    }
    buffer_.resize(kCopyBufferBytes);
    return {};
  }

  /// The path inside the volume of the item at host path `full`; empty for an item left out.
  Result<std::string> relativePath(const std::string& full, const std::string& prefix) {
    if (full.compare(0, prefix.size(), prefix) != 0) {
      return Error(systemCode(EINVAL),
                   job_.context + " (unexpected path " + platform::text::quoted(full) + ")");
    }
    std::string rel = full.substr(prefix.size());
    const std::string top = topComponent(rel);
    // A volume's record of its attachment is not part of its contents.
    if (top == kVolumeMarkerName) return std::string();
    if (top == kImageMarkerName) {
      return Error(ImageErrc::reserved_name,
                   job_.context + " (" + platform::text::quoted(rel) + " in the source folder)");
    }
    for (const auto& id : skip_) {
      if (id.matches(entry_.get())) return std::string();
    }
    if (!isImageEntryType(entry_.get())) {
      return Error(ImageErrc::unsupported_entry,
                   job_.context + " (" + platform::text::quoted(rel) + " in the source folder)");
    }
    return rel;
  }

  /// Writes the current entry, with the data of the file at host path `full`.
  Result<void> writeEntry(const std::string& full) {
    archive_entry* out = entry_.get();
    archive_entry* spare = nullptr;
    // The tar strategy hands the entry back at once, turned into a hard link when its file was
    // seen before.
    archive_entry_linkify(resolver_.get(), &out, &spare);
    if (out == nullptr) return {};

    const int r = archive_write_header(w_, out);
    if (r < ARCHIVE_WARN) return writeFail();
    if (r == ARCHIVE_WARN) warnings_.push_back(archiveText(w_));
    if (archive_entry_size(out) > 0) {
      for (;;) {
        const la_ssize_t n = archive_read_data(disk_.get(), buffer_.data(), buffer_.size());
        if (n == 0) break;
        if (n < 0) return readFail(full);
        if (archive_write_data(w_, buffer_.data(), static_cast<size_t>(n)) < 0) return writeFail();
      }
    }
    if (archive_write_finish_entry(w_) < ARCHIVE_WARN) return writeFail();
    return {};
  }

  Error readFail(const std::string& subject) const {
    return Error(archiveCode(disk_.get(), systemCode(EIO)),
                 job_.context + " (" + subject + ": " + archiveText(disk_.get()) + ")");
  }
  Error writeFail() const {
    return Error(archiveCode(w_, systemCode(EIO)), job_.context + " (" + archiveText(w_) + ")");
  }

  archive* w_;
  const ImageJob& job_;
  std::vector<FileId> skip_;
  Warnings& warnings_;
  ReadArchive disk_;
  LinkResolver resolver_;
  Entry entry_;
  std::vector<char> buffer_;
};

/// A pax writer onto `output`.
Result<WriteArchive> openPaxWriter(ImageOutput& output, const std::string& context) {
  WriteArchive w(archive_write_new());
  if (!w) return Error::fromErrno(ENOMEM, context);
  // Full pax keeps times to the nanosecond; restricted pax would round them to seconds.
  archive_write_set_format_pax(w.get());
  // Names are stored as the bytes they are on disk: translating them through the locale would
  // warn about every non-ASCII name under the C locale, and fail for names that are not UTF-8.
  archive_write_set_format_option(w.get(), "pax", "hdrcharset", "BINARY");
  if (output.openArchive(w.get()) != ARCHIVE_OK) {
    return Error(archiveCode(w.get(), systemCode(EIO)),
                 context + " (" + archiveText(w.get()) + ")");
  }
  return w;
}

/// Writes the framing entries and, between them, the source folder's contents.
Result<void> writeEntries(archive* w, ImageOutput& output, const ImageJob& job,
                          std::vector<FileId> skip, Warnings& warnings) {
  if (!writeHeaderEntry(w, job.volumeName)) {
    return Error(archiveCode(w, systemCode(EIO)), job.context + " (" + archiveText(w) + ")");
  }
  SourceWalk walk(w, job, std::move(skip), warnings);
  if (auto written = walk.writeAll(); !written) return written;
  return writeEndEntryAndClose(w, output, job.context);
}

}  // namespace

Result<Warnings> writeImageFile(const ImageJob& job) {
  struct stat st {};
  std::vector<FileId> skip;
  if (lstat(job.imageHost.c_str(), &st) == 0) {
    if (!job.overwrite) return Error::fromErrno(EEXIST, job.context);
    // An image replaced inside its own source folder must not end up in the new image.
    skip.push_back({st.st_dev, st.st_ino});
  }

  TempFile temp;
  if (const auto ec = temp.createIn(fs::path(job.imageHost).parent_path().string())) {
    return Error(ec, job.context);
  }
  if (fstat(temp.fd(), &st) != 0) return Error::fromErrno(errno, job.context);
  skip.push_back({st.st_dev, st.st_ino});

  ImageOutput output(temp.fd());
  auto w = openPaxWriter(output, job.context);
  if (!w) return w.error();
  Warnings warnings;
  if (auto written = writeEntries(w.value().get(), output, job, std::move(skip), warnings);
      !written) {
    return written.error();
  }
  w.value().reset();
  if (const auto ec = temp.closeFile()) return Error(ec, job.context);
  if (const auto ec = temp.publishAs(job.imageHost, job.overwrite)) return Error(ec, job.context);
  return warnings;
}

}  // namespace hdiutil
