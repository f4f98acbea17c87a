// Disk images as pax archives: see disk_image.h for the layout.
#include "disk_image.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "platform/linux/sysroot.h"

namespace fs = std::filesystem;

namespace hdiutil {
namespace {

constexpr std::string_view kImageMagic = "hdiutil-image 1";
constexpr std::string_view kImageEndText = "hdiutil-image end\n";
constexpr std::string_view kVolumeNameKey = "volume-name ";
constexpr std::string_view kVolumeMagic = "hdiutil-volume 1";
constexpr size_t kMaxMarkerBytes = 64 * 1024;
// Leaves room in a file name (255 bytes) for the " 9999" that attach may append.
constexpr size_t kMaxVolumeNameBytes = 240;
constexpr int kMaxVolumeSuffix = 9999;
// Large reads keep attach as fast as a plain extraction of the same archive.
constexpr size_t kReadBlockBytes = 1024 * 1024;
constexpr size_t kCopyBufferBytes = 1024 * 1024;

class ImageCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "hdiutil.image"; }
  std::string message(int value) const override {
    switch (static_cast<ImageErrc>(value)) {
      case ImageErrc::not_an_image: return "not a disk image made by hdiutil create";
      case ImageErrc::damaged_image: return "the image is damaged or cut short";
      case ImageErrc::unsafe_entry: return "the image has an entry that leads outside the volume";
      case ImageErrc::reserved_name: return "the name is reserved for the tool's own records";
      case ImageErrc::unsupported_entry: return "device files and sockets cannot be in an image";
      case ImageErrc::bad_volume_name: return "not a usable volume name";
      case ImageErrc::not_a_volume: return "not a volume made by hdiutil attach";
      case ImageErrc::no_free_volume_name: return "every variant of the volume name is taken";
    }
    return "unknown image error";
  }
};

struct ReadArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
struct ResolverFree {
  void operator()(archive_entry_linkresolver* r) const { archive_entry_linkresolver_free(r); }
};
using ReadArchive = std::unique_ptr<archive, ReadArchiveFree>;
using WriteArchive = std::unique_ptr<archive, WriteArchiveFree>;
using Entry = std::unique_ptr<archive_entry, EntryFree>;
using LinkResolver = std::unique_ptr<archive_entry_linkresolver, ResolverFree>;

std::error_code systemCode(int errnum) { return {errnum, std::system_category()}; }

std::string inQuotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string archiveText(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown libarchive error";
}

/// libarchive's errno when it is an OS error, else `fallback`. libarchive reports a bad
/// format as EILSEQ (its ARCHIVE_ERRNO_FILE_FORMAT here), misuse as EINVAL, other failures of
/// its own as -1.
std::error_code archiveCode(archive* a, std::error_code fallback) {
  const int e = archive_errno(a);
  return (e > 0 && e != EILSEQ && e != EINVAL) ? systemCode(e) : fallback;
}

/// The host path of a path given by a user: inside the system root when absolute, from the
/// working folder when relative; folded, without a trailing "/".
std::string hostPathOf(const std::string& userPath) {
  fs::path p = platform::sysroot::toHost(userPath);
  if (p.is_relative()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec) p = cwd / p;
  }
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

/// The path inside the volume that `entryPath` names, with "." and empty components dropped;
/// nothing when it is absolute or has a ".." component. The volume itself is "".
std::optional<std::string> containedPath(std::string_view entryPath) {
  if (entryPath.empty() || entryPath.front() == '/') return std::nullopt;
  std::string out;
  size_t i = 0;
  while (i <= entryPath.size()) {
    size_t j = entryPath.find('/', i);
    if (j == std::string_view::npos) j = entryPath.size();
    const auto part = entryPath.substr(i, j - i);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    i = j + 1;
  }
  return out;
}

std::string topComponent(std::string_view relPath) {
  return std::string(relPath.substr(0, relPath.find('/')));
}

std::string imageMarkerText(std::string_view volumeName) {
  std::string text(kImageMagic);
  text += '\n';
  text += kVolumeNameKey;
  text += volumeName;
  text += '\n';
  return text;
}

/// The volume name recorded in the first entry's text, or nothing when the text is not ours.
std::optional<std::string> parseImageMarker(std::string_view text) {
  const size_t firstEnd = text.find('\n');
  if (firstEnd == std::string_view::npos || text.substr(0, firstEnd) != kImageMagic) {
    return std::nullopt;
  }
  size_t i = firstEnd + 1;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    const auto line = text.substr(i, j - i);
    if (line.substr(0, kVolumeNameKey.size()) == kVolumeNameKey) {
      return std::string(line.substr(kVolumeNameKey.size()));
    }
    i = j + 1;
  }
  return std::nullopt;
}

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
    if (entered_ && fchdir(saved_) != 0) {
      // Nothing sensible is left to do; the caller's relative paths are lost either way.
    }
    if (saved_ >= 0) close(saved_);
  }

  std::error_code enter(const std::string& folder) {
#ifdef O_PATH
    saved_ = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
    saved_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
    if (saved_ < 0) return systemCode(errno);
    if (chdir(folder.c_str()) != 0) return systemCode(errno);
    entered_ = true;
    return {};
  }

 private:
  int saved_ = -1;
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

/// An image opened far enough to know its volume name.
class ImageReader {
 public:
  /// `context` begins every error message, e.g. `could not attach "App.dmg"`.
  static Result<ImageReader> open(const std::string& hostPath, const std::string& context);

  const std::string& volumeName() const { return volumeName_; }

  /// Extracts the contents into the existing host folder `destination`.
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
  Result<void> checkEnd(archive_entry* entry);

  ReadArchive archive_;
  std::string context_;
  std::string volumeName_;
};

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
  const auto warn = [&](archive* a) {
    if (warnings) warnings->push_back(archiveText(a));
  };
  // Declared before the writer so that the writer, whose closing still sets the modes and
  // times of folders by their relative paths, goes while the working folder is `destination`.
  WorkingFolder here;
  if (const auto ec = here.enter(destination)) return Error(ec, context_ + " (" + destination + ")");

  WriteArchive disk(archive_write_disk_new());
  if (!disk) return Error::fromErrno(ENOMEM, context_);
  archive_write_disk_set_options(
      disk.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_XATTR |
                      ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                      ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);

  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(archive_.get(), &entry);
    if (r == ARCHIVE_EOF) return fail(ImageErrc::damaged_image, "the end marker is missing");
    if (r < ARCHIVE_WARN) return fail(ImageErrc::damaged_image, archiveText(archive_.get()));
    if (r == ARCHIVE_WARN) warn(archive_.get());

    const char* rawPath = archive_entry_pathname(entry);
    if (!rawPath) return fail(ImageErrc::damaged_image, "an entry has no readable name");
    const std::string shown = rawPath;
    const auto rel = containedPath(shown);
    if (!rel || rel->empty()) {
      return entryFail(ImageErrc::unsafe_entry, shown, "absolute, climbing or the volume itself");
    }
    if (*rel == kImageMarkerName) return checkEnd(entry);
    if (*rel == kVolumeMarkerName) {
      return entryFail(ImageErrc::reserved_name, shown, "reserved name");
    }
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
    } else {
      switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
        case AE_IFDIR:
        case AE_IFLNK:
        case AE_IFIFO:
          break;
        default:
          return entryFail(ImageErrc::unsupported_entry, shown, "special file");
      }
    }
    archive_entry_set_pathname(entry, rel->c_str());
    if (archive_entry_filetype(entry) != AE_IFDIR) {
      // Volumes of disk images are mounted without set-user-ID and set-group-ID effects.
      archive_entry_set_perm(entry, archive_entry_perm(entry) & ~mode_t(S_ISUID | S_ISGID));
    }
    keepUserXattrs(entry);

    r = archive_write_header(disk.get(), entry);
    if (r < ARCHIVE_WARN) {
      return entryFail(archiveCode(disk.get(), ImageErrc::unsafe_entry), shown,
                       archiveText(disk.get()));
    }
    if (r == ARCHIVE_WARN) warn(disk.get());
    if (archive_entry_size(entry) > 0) {
      for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        r = archive_read_data_block(archive_.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return fail(ImageErrc::damaged_image, archiveText(archive_.get()));
        if (archive_write_data_block(disk.get(), block, size, offset) < ARCHIVE_WARN) {
          return entryFail(archiveCode(disk.get(), systemCode(EIO)), shown,
                           archiveText(disk.get()));
        }
      }
    }
    r = archive_write_finish_entry(disk.get());
    if (r < ARCHIVE_WARN) {
      return entryFail(archiveCode(disk.get(), systemCode(EIO)), shown, archiveText(disk.get()));
    }
    if (r == ARCHIVE_WARN) warn(disk.get());
  }
}

/// Removes a folder tree without following symbolic links. Folders whose modes forbid
/// removing their contents are opened up for their owner first.
std::error_code removeTree(const fs::path& root) {
  std::error_code ec;
  fs::remove_all(root, ec);
  if (ec != std::errc::permission_denied) return ec;

  const auto openUp = [](const auto& self, const fs::path& dir) -> void {
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (chmod(dir.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) return;
    std::error_code iterEc;
    for (fs::directory_iterator it(dir, iterEc), end; !iterEc && it != end; it.increment(iterEc)) {
      std::error_code typeEc;
      if (it->symlink_status(typeEc).type() == fs::file_type::directory) self(self, it->path());
    }
  };
  openUp(openUp, root);
  ec.clear();
  fs::remove_all(root, ec);
  return ec;
}

/// Removes a folder unless told to keep it.
class FolderCleanup {
 public:
  explicit FolderCleanup(std::string path) : path_(std::move(path)) {}
  FolderCleanup(const FolderCleanup&) = delete;
  FolderCleanup& operator=(const FolderCleanup&) = delete;
  ~FolderCleanup() {
    if (!kept_) removeTree(path_);
  }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

/// A file beside the final image that becomes the image at the end, or is removed.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
  }

  std::error_code createIn(const std::string& folder) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string candidate = folder + "/.hdiutil-create-" + std::to_string(getpid()) + "-" +
                              std::to_string(attempt);
      // 0666 lets the umask decide the image's mode, as for any new file.
      const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        fd_ = fd;
        path_ = std::move(candidate);
        return {};
      }
      if (errno != EEXIST) return systemCode(errno);
    }
    return systemCode(EEXIST);
  }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  std::error_code closeFile() {
    const int fd = std::exchange(fd_, -1);
    return close(fd) == 0 ? std::error_code() : systemCode(errno);
  }

  /// Moves the file to `target`, replacing what is there only when `replace` is set.
  std::error_code publishAs(const std::string& target, bool replace) {
    if (replace) {
      if (rename(path_.c_str(), target.c_str()) != 0) return systemCode(errno);
    } else if (link(path_.c_str(), target.c_str()) == 0) {
      unlink(path_.c_str());
    } else if (errno == EEXIST) {
      return systemCode(EEXIST);
    } else {
      // Some file systems have no hard links; fall back on a check just before renaming.
      struct stat st {};
      if (lstat(target.c_str(), &st) == 0) return systemCode(EEXIST);
      if (rename(path_.c_str(), target.c_str()) != 0) return systemCode(errno);
    }
    path_.clear();
    return {};
  }

 private:
  int fd_ = -1;
  std::string path_;
};

/// Writes one small regular file entry of ours.
bool writeMarkerEntry(archive* w, std::string_view text) {
  Entry entry(archive_entry_new());
  if (!entry) return false;
  archive_entry_set_pathname(entry.get(), std::string(kImageMarkerName).c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(text.size()));
  archive_entry_set_mtime(entry.get(), std::time(nullptr), 0);
  if (archive_write_header(w, entry.get()) < ARCHIVE_WARN) return false;
  if (archive_write_data(w, text.data(), text.size()) != static_cast<la_ssize_t>(text.size())) {
    return false;
  }
  return archive_write_finish_entry(w) >= ARCHIVE_WARN;
}

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool matches(archive_entry* e) const {
    return archive_entry_dev_is_set(e) && archive_entry_ino_is_set(e) &&
           static_cast<dev_t>(archive_entry_dev(e)) == dev &&
           static_cast<ino_t>(archive_entry_ino64(e)) == ino;
  }
};

/// Writes the contents of `sourceHost` between the two framing entries.
Result<void> writeImage(archive* w, const std::string& sourceHost, const std::string& volumeName,
                        const std::vector<FileId>& skip, const std::string& context,
                        Warnings& warnings) {
  const auto writeFail = [&]() {
    return Error(archiveCode(w, systemCode(EIO)), context + " (" + archiveText(w) + ")");
  };
  if (!writeMarkerEntry(w, imageMarkerText(volumeName))) return writeFail();

  ReadArchive disk(archive_read_disk_new());
  LinkResolver resolver(archive_entry_linkresolver_new());
  Entry entry(archive_entry_new());
  if (!disk || !resolver || !entry) return Error::fromErrno(ENOMEM, context);
  archive_entry_linkresolver_set_strategy(resolver.get(), archive_format(w));
  // Symbolic links are kept as links; only a source folder given as a link is followed.
  archive_read_disk_set_symlink_hybrid(disk.get());
  archive_read_disk_set_standard_lookup(disk.get());
  // Attach restores neither ACLs nor file flags, and holes are stored as zeros.
  archive_read_disk_set_behavior(disk.get(), ARCHIVE_READDISK_NO_ACL |
                                                 ARCHIVE_READDISK_NO_FFLAGS |
                                                 ARCHIVE_READDISK_NO_SPARSE);
  const auto readFail = [&](const std::string& subject) {
    return Error(archiveCode(disk.get(), systemCode(EIO)),
                 context + " (" + subject + ": " + archiveText(disk.get()) + ")");
  };
  if (archive_read_disk_open(disk.get(), sourceHost.c_str()) != ARCHIVE_OK) {
    return readFail(sourceHost);
  }

  const std::string prefix = sourceHost == "/" ? "/" : sourceHost + "/";
  std::vector<char> buffer(kCopyBufferBytes);
  for (;;) {
    int r = archive_read_next_header2(disk.get(), entry.get());
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return readFail(sourceHost);
    if (r == ARCHIVE_WARN) warnings.push_back(archiveText(disk.get()));

    const std::string full = archive_entry_pathname(entry.get());
    if (full == sourceHost) {
      archive_read_disk_descend(disk.get());
      continue;
    }
    if (full.compare(0, prefix.size(), prefix) != 0) {
      return Error(systemCode(EINVAL), context + " (unexpected path " + inQuotes(full) + ")");
    }
    const std::string rel = full.substr(prefix.size());
    const std::string top = topComponent(rel);
    // A volume's record of its attachment is not part of its contents.
    if (top == kVolumeMarkerName) continue;
    if (top == kImageMarkerName) {
      return Error(ImageErrc::reserved_name,
                   context + " (" + inQuotes(rel) + " in the source folder)");
    }
    bool isSkipped = false;
    for (const auto& id : skip) isSkipped = isSkipped || id.matches(entry.get());
    if (isSkipped) continue;
    switch (archive_entry_filetype(entry.get())) {
      case AE_IFREG:
      case AE_IFDIR:
      case AE_IFLNK:
      case AE_IFIFO:
        break;
      default:
        return Error(ImageErrc::unsupported_entry,
                     context + " (" + inQuotes(rel) + " in the source folder)");
    }
    if (archive_read_disk_can_descend(disk.get())) archive_read_disk_descend(disk.get());

    archive_entry_set_pathname(entry.get(), rel.c_str());
    archive_entry* out = entry.get();
    archive_entry* spare = nullptr;
    // The tar strategy hands the entry back at once, turned into a hard link when its file was
    // seen before.
    archive_entry_linkify(resolver.get(), &out, &spare);
    if (out == nullptr) continue;

    r = archive_write_header(w, out);
    if (r < ARCHIVE_WARN) return writeFail();
    if (r == ARCHIVE_WARN) warnings.push_back(archiveText(w));
    if (archive_entry_size(out) > 0) {
      for (;;) {
        const la_ssize_t n = archive_read_data(disk.get(), buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) return readFail(full);
        if (archive_write_data(w, buffer.data(), static_cast<size_t>(n)) < 0) return writeFail();
      }
    }
    if (archive_write_finish_entry(w) < ARCHIVE_WARN) return writeFail();
  }
  if (!writeMarkerEntry(w, kImageEndText)) return writeFail();
  if (archive_write_close(w) != ARCHIVE_OK) return writeFail();
  return {};
}

/// The host folder that stands for /Volumes, made when missing. It must be a real folder:
/// a link there could send new volumes anywhere.
Result<std::string> volumesFolder(const std::string& context) {
  const std::string host = platform::sysroot::toHost("/Volumes");
  if (mkdir(host.c_str(), 0755) != 0 && errno != EEXIST) {
    return Error::fromErrno(errno, context + " (" + host + ")");
  }
  struct stat st {};
  if (lstat(host.c_str(), &st) != 0) return Error::fromErrno(errno, context + " (" + host + ")");
  if (!S_ISDIR(st.st_mode)) return Error::fromErrno(ENOTDIR, context + " (" + host + ")");
  return host;
}

// Hidden work folders in /Volumes: a volume is assembled in one and published under its name
// only when whole, and moved into one before it is removed. Their names hold no volume name,
// so a search of the mounted volumes never takes a half-made or half-removed one for the real
// thing. Each name carries the pid of its tool, so what a killed one left can be told apart.
constexpr std::string_view kAttachingPrefix = ".hdiutil-attaching-";
constexpr std::string_view kDetachingPrefix = ".hdiutil-detaching-";

/// Removes the work folders of tools that were killed before they finished.
void removeAbandonedWork(const std::string& volumes) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(volumes, ec)) {
    const std::string name = entry.path().filename().string();
    size_t prefix = 0;
    if (name.rfind(kAttachingPrefix, 0) == 0) prefix = kAttachingPrefix.size();
    if (name.rfind(kDetachingPrefix, 0) == 0) prefix = kDetachingPrefix.size();
    if (prefix == 0) continue;
    const long pid = std::strtol(name.c_str() + prefix, nullptr, 10);
    if (pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) continue;
    removeTree(entry.path().string());
  }
}

std::string workFolderName(const std::string& volumes, std::string_view prefix, int attempt) {
  return volumes + "/" + std::string(prefix) + std::to_string(getpid()) + "-" +
         std::to_string(attempt);
}

/// A new hidden folder in `volumes` where a volume is assembled.
Result<std::string> makeWorkFolder(const std::string& volumes, const std::string& context) {
  for (int attempt = 0; attempt <= kMaxVolumeSuffix; ++attempt) {
    const std::string path = workFolderName(volumes, kAttachingPrefix, attempt);
    if (mkdir(path.c_str(), 0755) == 0) return path;
    if (errno != EEXIST) return Error::fromErrno(errno, context + " (" + path + ")");
  }
  return Error::fromErrno(EEXIST, context + " (" + volumes + ")");
}

/// Moves `volume` out of sight into a hidden folder of `volumes`; returns where it went.
Result<std::string> withdrawVolume(const std::string& volume, const std::string& volumes,
                                   const std::string& context) {
  for (int attempt = 0; attempt <= kMaxVolumeSuffix; ++attempt) {
    const std::string path = workFolderName(volumes, kDetachingPrefix, attempt);
    if (renameat2(AT_FDCWD, volume.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      return path;
    }
    if (errno != EEXIST && errno != ENOTEMPTY) return Error::fromErrno(errno, context);
  }
  return Error::fromErrno(EEXIST, context + " (" + volumes + ")");
}

/// Renames the finished `work` folder to the first absent "NAME", "NAME 1", "NAME 2", ... in
/// `volumes`, never replacing anything.
Result<std::string> publishVolume(const std::string& work, const std::string& volumes,
                                  const std::string& name, const std::string& context) {
  for (int suffix = 0; suffix <= kMaxVolumeSuffix; ++suffix) {
    std::string path = volumes + "/" + name;
    if (suffix > 0) path += " " + std::to_string(suffix);
    if (renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      return path;
    }
    if (errno != EEXIST && errno != ENOTEMPTY) {
      return Error::fromErrno(errno, context + " (" + path + ")");
    }
  }
  return Error(ImageErrc::no_free_volume_name, context + " (" + inQuotes(name) + ")");
}

Result<void> writeVolumeMarker(const std::string& volume, const std::string& imageHost,
                               const std::string& context) {
  const std::string path = volume + "/" + std::string(kVolumeMarkerName);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Error::fromErrno(errno, context + " (" + path + ")");
  const std::string text = std::string(kVolumeMagic) + "\nimage " + imageHost + "\n";
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int writeErrno = written ? 0 : (errno ? errno : EIO);
  if (close(fd) != 0 && written) return Error::fromErrno(errno, context + " (" + path + ")");
  if (!written) return Error::fromErrno(writeErrno, context + " (" + path + ")");
  return {};
}

/// Whether `volume` holds the record that attach leaves at a volume's root.
bool hasVolumeMarker(const std::string& volume) {
  const std::string path = volume + "/" + std::string(kVolumeMarkerName);
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  std::string head(kVolumeMagic.size() + 1, '\0');
  const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                  read(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size());
  close(fd);
  return ok && head == std::string(kVolumeMagic) + "\n";
}

std::optional<std::string> realPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (!realpath(path.c_str(), resolved)) return std::nullopt;
  return std::string(resolved);
}

}  // namespace

const std::error_category& imageCategory() {
  static const ImageCategory category;
  return category;
}

std::error_code make_error_code(ImageErrc e) { return {static_cast<int>(e), imageCategory()}; }

bool isValidVolumeName(std::string_view name) {
  if (name.empty() || name.size() > kMaxVolumeNameBytes || name == "." || name == "..") {
    return false;
  }
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

Result<Warnings> createImage(const CreateRequest& request) {
  const std::string context = "could not create " + inQuotes(request.imagePath);
  if (const auto root = platform::sysroot::hostRoot(); !root) return root.error();

  const std::string sourceHost = hostPathOf(request.sourceFolder);
  struct stat st {};
  if (stat(sourceHost.c_str(), &st) != 0) {
    return Error::fromErrno(errno, context + " (source folder " + inQuotes(request.sourceFolder) + ")");
  }
  if (!S_ISDIR(st.st_mode)) {
    return Error::fromErrno(ENOTDIR, context + " (source folder " + inQuotes(request.sourceFolder) + ")");
  }
  const std::string volumeName = request.volumeName.empty()
                                     ? fs::path(sourceHost).filename().string()
                                     : request.volumeName;
  if (!isValidVolumeName(volumeName)) {
    return Error(ImageErrc::bad_volume_name, context + " (volume name " + inQuotes(volumeName) + ")");
  }

  const std::string imageHost = hostPathOf(request.imagePath);
  std::vector<FileId> skip;
  if (lstat(imageHost.c_str(), &st) == 0) {
    if (!request.overwrite) return Error::fromErrno(EEXIST, context);
    // An image replaced inside its own source folder must not end up in the new image.
    skip.push_back({st.st_dev, st.st_ino});
  }

  TempFile temp;
  if (const auto ec = temp.createIn(fs::path(imageHost).parent_path().string())) {
    return Error(ec, context);
  }
  if (fstat(temp.fd(), &st) != 0) return Error::fromErrno(errno, context);
  skip.push_back({st.st_dev, st.st_ino});

  WriteArchive w(archive_write_new());
  if (!w) return Error::fromErrno(ENOMEM, context);
  // Full pax keeps times to the nanosecond; restricted pax would round them to seconds.
  archive_write_set_format_pax(w.get());
  // Names are stored as the bytes they are on disk: translating them through the locale would
  // warn about every non-ASCII name under the C locale, and fail for names that are not UTF-8.
  archive_write_set_format_option(w.get(), "pax", "hdrcharset", "BINARY");
  archive_write_set_bytes_per_block(w.get(), 64 * 1024);
  archive_write_set_bytes_in_last_block(w.get(), 1);
  if (archive_write_open_fd(w.get(), temp.fd()) != ARCHIVE_OK) {
    return Error(archiveCode(w.get(), systemCode(EIO)), context + " (" + archiveText(w.get()) + ")");
  }
  Warnings warnings;
  if (auto written = writeImage(w.get(), sourceHost, volumeName, skip, context, warnings);
      !written) {
    return written.error();
  }
  w.reset();
  if (const auto ec = temp.closeFile()) return Error(ec, context);
  if (const auto ec = temp.publishAs(imageHost, request.overwrite)) return Error(ec, context);
  return warnings;
}

Result<std::string> extractImage(const std::string& imagePath, const std::string& destination,
                                 Warnings* warnings) {
  const std::string context = "could not extract " + inQuotes(imagePath);
  auto reader = ImageReader::open(imagePath, context);
  if (!reader) return reader.error();
  if (auto extracted = reader.value().extractInto(destination, warnings); !extracted) {
    return extracted.error();
  }
  return reader.value().volumeName();
}

Result<AttachedVolume> attachImage(const std::string& imagePath) {
  const std::string context = "could not attach " + inQuotes(imagePath);
  if (const auto root = platform::sysroot::hostRoot(); !root) return root.error();

  const std::string imageHost = hostPathOf(imagePath);
  auto reader = ImageReader::open(imageHost, context);
  if (!reader) return reader.error();
  const auto volumes = volumesFolder(context);
  if (!volumes) return volumes.error();
  removeAbandonedWork(volumes.value());
  const auto work = makeWorkFolder(volumes.value(), context);
  if (!work) return work.error();

  // The volume is assembled out of sight and appears under its name only once whole, so an
  // attach that is killed half-way never leaves a volume that looks mounted.
  FolderCleanup cleanup(work.value());
  if (auto marked = writeVolumeMarker(work.value(), imageHost, context); !marked) {
    return marked.error();
  }
  AttachedVolume attached;
  if (auto extracted = reader.value().extractInto(work.value(), &attached.warnings);
      !extracted) {
    return extracted.error();
  }
  const auto volume = publishVolume(work.value(), volumes.value(), reader.value().volumeName(), context);
  if (!volume) return volume.error();
  cleanup.keep();
  const auto mountPath = platform::sysroot::fromHost(volume.value());
  if (!mountPath) return Error::fromErrno(EXDEV, context + " (" + volume.value() + ")");
  attached.mountPath = *mountPath;
  cleanup.keep();
  return attached;
}

Result<std::string> detachVolume(const std::string& volumePath) {
  const std::string context = "could not detach " + inQuotes(volumePath);
  if (const auto root = platform::sysroot::hostRoot(); !root) return root.error();

  const fs::path host = hostPathOf(volumePath);
  const std::string name = host.filename().string();
  const auto volumes = realPath(platform::sysroot::toHost("/Volumes"));
  const auto parent = realPath(host.parent_path().string());
  if (name.empty() || name == "." || name == ".." || !volumes || !parent || *parent != *volumes) {
    struct stat st {};
    if (lstat(host.c_str(), &st) != 0) return Error::fromErrno(errno, context);
    return Error(ImageErrc::not_a_volume, context + " (not a folder in /Volumes)");
  }
  const std::string volume = *volumes + "/" + name;
  struct stat st {};
  if (lstat(volume.c_str(), &st) != 0) return Error::fromErrno(errno, context);
  if (!S_ISDIR(st.st_mode)) return Error(ImageErrc::not_a_volume, context + " (not a folder)");
  if (!hasVolumeMarker(volume)) return Error(ImageErrc::not_a_volume, context);

  const auto shown = platform::sysroot::fromHost(volume);
  removeAbandonedWork(*volumes);
  // Withdrawn first, so that a detach killed half-way never leaves a half-removed volume
  // under its name.
  const auto withdrawn = withdrawVolume(volume, *volumes, context);
  if (!withdrawn) return withdrawn.error();
  if (const auto ec = removeTree(withdrawn.value())) return Error(ec, context);
  return shown ? *shown : volumePath;
}

}  // namespace hdiutil
