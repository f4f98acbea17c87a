// File system items other than whole files.
#include "items.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "platform/posix/file_descriptor.h"

namespace testsupport {
namespace {

[[noreturn]] void failed(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

std::vector<std::string> entryNames(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return names;
  if (ec) throw std::system_error(ec, "cannot list " + folder.string());
  for (const auto& entry : it) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void makeSocket(const fs::path& path) {
  // Bound through a descriptor of its folder, so that only its name counts against the few
  // bytes a socket's address holds, however deep the folder is.
  const platform::posix::ScopedFd folder(
      ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) failed("open " + path.parent_path().string());
  const std::string name =
      "/proc/self/fd/" + std::to_string(folder.get()) + "/" + path.filename().string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.size() >= sizeof address.sun_path) {
    throw std::length_error("too long for a socket: " + path.string());
  }
  name.copy(address.sun_path, name.size());
  const platform::posix::ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) failed("socket");
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    failed("bind " + path.string());
  }
}

void setTimes(const fs::path& path, timespec accessed, timespec modified) {
  const timespec times[2] = {accessed, modified};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    failed("utimensat " + path.string());
  }
}

void setTimes(const fs::path& path, time_t seconds, long nanoseconds) {
  setTimes(path, {seconds, nanoseconds}, {seconds, nanoseconds});
}

Xattrs userXattrs(const fs::path& path) {
  Xattrs out;
  char names[4096];
  const ssize_t size = ::llistxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; at < size;) {
    const std::string name(names + at);
    at += static_cast<ssize_t>(name.size()) + 1;
    if (name.rfind("user.", 0) != 0) continue;
    char value[4096];
    const ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
    out.emplace_back(name, std::string(value, static_cast<size_t>(std::max<ssize_t>(n, 0))));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace testsupport
