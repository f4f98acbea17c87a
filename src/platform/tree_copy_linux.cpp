// Copying a whole tree on a Linux host, descriptor by descriptor, so that no symbolic link is
// ever followed. File contents are copied inside the kernel: a clone where the file system
// offers one, else copy_file_range, else a plain read and write.
#include "platform/tree_copy_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

namespace platform::linux_host {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  /// Closes now and reports the close's own failure (a delayed write error).
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

class TreeCopier {
 public:
  std::optional<TreeCopyFailure> copyTop(const std::string& from, const std::string& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return failure(errno);
    struct stat existing {};
    if (::lstat(to.c_str(), &existing) == 0) return failure(EEXIST);
    const auto slash = to.rfind('/');
    const std::string parent = slash == 0 ? "/" : slash == std::string::npos ? "." : to.substr(0, slash);
    const std::string name = slash == std::string::npos ? to : to.substr(slash + 1);
    const auto fromSlash = from.rfind('/');
    const std::string fromParent =
        fromSlash == 0 ? "/" : fromSlash == std::string::npos ? "." : from.substr(0, fromSlash);
    const std::string fromName = fromSlash == std::string::npos ? from : from.substr(fromSlash + 1);
    Fd srcDir(::open(fromParent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!srcDir.valid()) return failure(errno);
    Fd dstDir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dstDir.valid()) return failure(errno);
    if (int err = copyEntry(srcDir.get(), fromName.c_str(), dstDir.get(), name.c_str(), st)) {
      return failure(err);
    }
    return std::nullopt;
  }

 private:
  TreeCopyFailure failure(int err) const {
    std::string entry;
    for (const auto& part : path_) {
      if (!entry.empty()) entry += '/';
      entry += part;
    }
    return {std::error_code(err, std::system_category()), entry};
  }

  /// Copies one entry whose lstat is `st`; returns 0 or an errno value. On failure `path_`
  /// still names the entry that failed.
  int copyEntry(int srcDir, const char* srcName, int dstDir, const char* dstName,
                const struct stat& st) {
    switch (st.st_mode & S_IFMT) {
      case S_IFDIR:
        return copyDirectory(srcDir, srcName, dstDir, dstName, st);
      case S_IFREG:
        return copyFile(srcDir, srcName, dstDir, dstName, st);
      case S_IFLNK:
        return copySymlink(srcDir, srcName, dstDir, dstName, st);
      case S_IFIFO:
        if (::mkfifoat(dstDir, dstName, st.st_mode & 07777) != 0) return errno;
        return setTimes(dstDir, dstName, st, AT_SYMLINK_NOFOLLOW);
      default:
        return ENOTSUP;  // devices and sockets have no place in a bundle
    }
  }

  static int setTimes(int dir, const char* name, const struct stat& st, int flags) {
    const timespec times[2] = {st.st_atim, st.st_mtim};
    return ::utimensat(dir, name, times, flags) == 0 ? 0 : errno;
  }

  /// Copies the extended attributes of `src` to `dst`. A destination that has no extended
  /// attributes at all is not a failure.
  int copyXattrs(int src, int dst) {
    ssize_t listSize = ::flistxattr(src, nullptr, 0);
    if (listSize < 0) return errno == ENOTSUP ? 0 : errno;
    if (listSize == 0) return 0;
    std::vector<char> names(static_cast<size_t>(listSize));
    listSize = ::flistxattr(src, names.data(), names.size());
    if (listSize < 0) return errno;
    for (ssize_t at = 0; at < listSize;) {
      const char* name = names.data() + at;
      at += static_cast<ssize_t>(std::char_traits<char>::length(name)) + 1;
      ssize_t size = ::fgetxattr(src, name, nullptr, 0);
      if (size < 0) return errno;
      value_.resize(static_cast<size_t>(size));
      size = ::fgetxattr(src, name, value_.data(), value_.size());
      if (size < 0) return errno;
      if (::fsetxattr(dst, name, value_.data(), static_cast<size_t>(size), 0) != 0) {
        if (errno == ENOTSUP) return 0;
        return errno;
      }
    }
    return 0;
  }

  static int copyContent(int src, int dst, off_t size) {
    if (size == 0) return 0;
    if (::ioctl(dst, FICLONE, src) == 0) return 0;
    off_t done = 0;
    while (done < size) {
      const ssize_t n = ::copy_file_range(src, nullptr, dst, nullptr,
                                          static_cast<size_t>(size - done), 0);
      if (n > 0) {
        done += n;
        continue;
      }
      if (n == 0) return 0;  // the file shrank while we copied it
      if (errno == EINTR) continue;
      if (done == 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP ||
                        errno == EINVAL)) {
        return copyByReading(src, dst);
      }
      return errno;
    }
    return 0;
  }

  static int copyByReading(int src, int dst) {
    constexpr size_t kBuffer = 256 * 1024;
    const std::unique_ptr<char[]> buffer(new char[kBuffer]);
    for (;;) {
      const ssize_t n = ::read(src, buffer.get(), kBuffer);
      if (n == 0) return 0;
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      for (ssize_t written = 0; written < n;) {
        const ssize_t w = ::write(dst, buffer.get() + written, static_cast<size_t>(n - written));
        if (w < 0) {
          if (errno == EINTR) continue;
          return errno;
        }
        written += w;
      }
    }
  }

  int copyFile(int srcDir, const char* srcName, int dstDir, const char* dstName,
               const struct stat& st) {
    Fd src(::openat(srcDir, srcName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!src.valid()) return errno;
    Fd dst(::openat(dstDir, dstName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!dst.valid()) return errno;
    if (int err = copyContent(src.get(), dst.get(), st.st_size)) return err;
    if (int err = copyXattrs(src.get(), dst.get())) return err;
    if (::fchmod(dst.get(), st.st_mode & 07777) != 0) return errno;
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(dst.get(), times) != 0) return errno;
    return dst.close();
  }

  int copySymlink(int srcDir, const char* srcName, int dstDir, const char* dstName,
                  const struct stat& st) {
    std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    const ssize_t n = ::readlinkat(srcDir, srcName, target.data(), target.size());
    if (n < 0) return errno;
    if (static_cast<size_t>(n) >= target.size()) return ENAMETOOLONG;  // it grew meanwhile
    target[static_cast<size_t>(n)] = '\0';
    if (::symlinkat(target.data(), dstDir, dstName) != 0) return errno;
    return setTimes(dstDir, dstName, st, AT_SYMLINK_NOFOLLOW);
  }

  int copyDirectory(int srcDir, const char* srcName, int dstDir, const char* dstName,
                    const struct stat& st) {
    Fd src(::openat(srcDir, srcName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!src.valid()) return errno;
    if (::mkdirat(dstDir, dstName, 0700) != 0) return errno;
    Fd dst(::openat(dstDir, dstName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dst.valid()) return errno;

    DIR* listing = ::fdopendir(::dup(src.get()));
    if (!listing) return errno;
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
    ::rewinddir(listing);
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      path_.emplace_back(name);
      struct stat child {};
      if (::fstatat(src.get(), name, &child, AT_SYMLINK_NOFOLLOW) != 0) return errno;
      if (int err = copyEntry(src.get(), name, dst.get(), name, child)) return err;
      path_.pop_back();
      errno = 0;
    }
    if (errno != 0) return errno;

    // The folder's own mode and times go on last: its entries changed its times, and a
    // read-only mode would have kept them out.
    if (int err = copyXattrs(src.get(), dst.get())) return err;
    if (::fchmod(dst.get(), st.st_mode & 07777) != 0) return errno;
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(dst.get(), times) != 0) return errno;
    return 0;
  }

  std::vector<std::string> path_;
  std::vector<char> value_;
};

}  // namespace

std::optional<TreeCopyFailure> copyTree(const std::string& from, const std::string& to) {
  return TreeCopier().copyTop(from, to);
}

}  // namespace platform::linux_host
