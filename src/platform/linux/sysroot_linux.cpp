// The system root on a Linux host: UPDATER_SYSROOT, or "/". Paths inside it are resolved with
// openat2's RESOLVE_IN_ROOT, which treats the root as "/" for every link and "..".
#include "platform/linux/sysroot_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/linux/open_flags_linux.h"
#include "platform/text.h"

namespace platform::linux_host::sysroot {
namespace {

/// The components of `path`, without empty ones and ".".
std::vector<std::string_view> componentsOf(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    const auto part = path.substr(i, j - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = j;
  }
  return parts;
}

/// `parts` folded as written: ".." drops the component before it and stops at the start.
std::string folded(const std::vector<std::string_view>& parts) {
  std::vector<std::string_view> kept;
  for (const auto part : parts) {
    if (part != "..") {
      kept.push_back(part);
    } else if (!kept.empty()) {
      kept.pop_back();
    }
  }
  std::string out;
  for (const auto part : kept) {
    out += '/';
    out += part;
  }
  return out;
}

std::string joined(const std::vector<std::string_view>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

Result<std::string> computeRoot() {
  const char* env = std::getenv("UPDATER_SYSROOT");
  std::string wanted = (env && *env) ? env : "/";
  char resolved[PATH_MAX];
  if (!realpath(wanted.c_str(), resolved)) {
    return Error::fromErrno(errno, "UPDATER_SYSROOT " + text::quoted(wanted) + " is not a folder");
  }
  struct stat st {};
  if (stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error::fromErrno(ENOTDIR,
                            "UPDATER_SYSROOT " + text::quoted(wanted) + " is not a folder");
  }
  return std::string(resolved);
}

const Result<std::string>& cachedRoot() {
  static const Result<std::string> root = computeRoot();
  return root;
}

/// The root folder, opened once for the life of the process; -1 when there is none.
int rootFd() {
  static const int fd = [] {
    const auto& root = cachedRoot();
    return root.ok() ? ::open(root.value().c_str(), kFolderPath) : -1;
  }();
  return fd;
}

/// Opens `relative` (inside the root) with every link and ".." resolved inside the root.
Result<posix::ScopedFd> openInRoot(const std::string& relative, int flags, unsigned mode) {
  const int root = rootFd();
  if (root < 0) return cachedRoot().ok() ? Error::fromErrno(EBADF, "") : cachedRoot().error();
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  const int fd = openat2Retrying(root, relative.c_str(), how);
  if (fd < 0) return Error::fromErrno(errno, "");
  return posix::ScopedFd(fd);
}

/// The host path of an open item.
std::optional<std::string> pathOf(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(link, buffer, sizeof buffer);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

int openat2Retrying(int folder, const char* path, const open_how& how) {
  constexpr int kTries = 1000;
  for (int tried = 0; tried < kTries; ++tried) {
    const long fd = posix::retryOnInterrupt(
        [&] { return ::syscall(SYS_openat2, folder, path, &how, sizeof how); });
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EAGAIN) return -1;
  }
  return -1;
}

Result<std::string> hostRoot() { return cachedRoot(); }

Result<ParentFolder> openParent(std::string_view path) {
  auto parts = componentsOf(path);
  if (path.empty() || path.front() != '/' || parts.empty() || parts.back() == "..") {
    return Error::fromErrno(EINVAL, "");
  }
  std::string name(parts.back());
  parts.pop_back();
  auto folder = openInRoot(joined(parts, parts.size()), kFolderPath, 0);
  if (!folder) return folder.error();
  return ParentFolder{std::move(folder.value()), std::move(name)};
}

Result<posix::ScopedFd> open(std::string_view path, int flags, unsigned mode) {
  if (path.empty() || path.front() != '/') return Error::fromErrno(EINVAL, "");
  const auto parts = componentsOf(path);
  return openInRoot(joined(parts, parts.size()), flags, mode);
}

Result<std::string> resolve(std::string_view path) {
  const auto item = open(path, O_PATH);
  if (!item) return item.error();
  if (auto host = pathOf(item.value().get())) return *host;
  return Error::fromErrno(ENAMETOOLONG, "");
}

std::string toHost(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  auto parts = componentsOf(path);
  std::string last;
  if (!parts.empty() && parts.back() != "..") {
    last = std::string(parts.back());
    parts.pop_back();
  }
  const auto& root = cachedRoot();
  // The deepest folder on the way that resolves now; the rest does not exist (yet) and is
  // appended as written.
  for (size_t n = parts.size(); root.ok(); --n) {
    if (const auto folder = openInRoot(joined(parts, n), kFolderPath, 0)) {
      if (auto host = pathOf(folder.value().get())) {
        std::string out = *host == "/" ? std::string() : *host;
        out += folded({parts.begin() + static_cast<long>(n), parts.end()});
        if (!last.empty()) out += "/" + last;
        return out.empty() ? "/" : out;
      }
    }
    if (n == 0) break;
  }
  // No root: the path as written, inside whatever root was asked for.
  std::string out = folded(parts);
  if (!last.empty()) out += "/" + last;
  if (root.ok() && root.value() != "/") out = root.value() + out;
  return out.empty() ? "/" : out;
}

std::optional<std::string> fromHost(std::string_view hostPath) {
  if (hostPath.empty() || hostPath.front() != '/') return std::nullopt;
  const auto& root = cachedRoot();
  const std::string host = folded(componentsOf(hostPath));
  if (!root.ok()) return std::nullopt;
  const std::string& r = root.value();
  if (r == "/") return host.empty() ? "/" : host;
  if (host == r) return std::string("/");
  if (host.size() > r.size() && host.compare(0, r.size(), r) == 0 && host[r.size()] == '/') {
    return host.substr(r.size());
  }
  return std::nullopt;
}

}  // namespace platform::linux_host::sysroot
