// Scoped file descriptors and directory streams, and writing a whole buffer. POSIX: any Unix,
// macOS included.
#pragma once

#include <dirent.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>

namespace platform::posix {

/// Owns one file descriptor and closes it when it goes.
class [[nodiscard]] ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ~ScopedFd() { reset(); }
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  /// Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  /// Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1);
  /// Closes now and reports what the close itself said: 0, or an errno value (a delayed write
  /// error shows here).
  int close();

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* dir) const;
};
/// Owns one directory stream and closes it when it goes.
using ScopedDir = std::unique_ptr<DIR, DirCloser>;

/// A directory stream over a duplicate of the folder descriptor `fd`, so that `fd` stays the
/// caller's; empty (with errno set) when it cannot be made.
ScopedDir openDirectoryStream(int fd);

/// Writes all of `bytes` to `fd`, going on after signals and partial writes. Returns 0 or the
/// errno value of the write that failed.
int writeAll(int fd, std::string_view bytes);

/// Calls `call` again for as long as it fails with EINTR.
template <class Call>
auto retryOnInterrupt(Call call) {
  for (;;) {
    auto result = call();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

}  // namespace platform::posix
