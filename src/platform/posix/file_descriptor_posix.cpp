// Scoped file descriptors and directory streams, and writing a whole buffer. POSIX.
#include "platform/posix/file_descriptor.h"

#include <fcntl.h>
#include <unistd.h>

namespace platform::posix {

void ScopedFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int ScopedFd::close() {
  if (fd_ < 0) return EBADF;
  const int rc = ::close(release());
  return rc == 0 ? 0 : errno;
}

void DirCloser::operator()(DIR* dir) const { ::closedir(dir); }

ScopedDir openDirectoryStream(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    const int err = errno;
    ::close(copy);
    errno = err;
  }
  return ScopedDir(dir);
}

int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = retryOnInterrupt([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace platform::posix
