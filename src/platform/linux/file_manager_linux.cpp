// File services on a Linux host. Paths are inside the system root; errors name them so.
#include "platform/file_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/linux/sysroot.h"
#include "platform/linux/tree_copy_linux.h"
#include "platform/linux/tree_remove_linux.h"
#include "platform/posix/file_descriptor.h"

namespace platform {
namespace {

std::string inQuotes(std::string_view path) { return "\"" + std::string(path) + "\""; }

}  // namespace

bool FileManager::fileExists(std::string_view path) const {
  struct stat st {};
  return ::lstat(sysroot::toHost(path).c_str(), &st) == 0;
}

Result<> FileManager::moveItem(std::string_view from, std::string_view to) const {
  const std::string hostFrom = sysroot::toHost(from);
  const std::string hostTo = sysroot::toHost(to);
  const auto what = "could not move " + inQuotes(from) + " to " + inQuotes(to);
  if (::renameat2(AT_FDCWD, hostFrom.c_str(), AT_FDCWD, hostTo.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  if (errno != EINVAL) return Error::fromErrno(errno, what);
  // The file system cannot rename without replacing: check first, then rename.
  struct stat st {};
  if (::lstat(hostTo.c_str(), &st) == 0) return Error::fromErrno(EEXIST, what);
  if (::rename(hostFrom.c_str(), hostTo.c_str()) != 0) return Error::fromErrno(errno, what);
  return {};
}

Result<> FileManager::copyItem(std::string_view from, std::string_view to) const {
  const auto copied = linux_host::copyTree(sysroot::toHost(from), sysroot::toHost(to));
  if (copied) return {};
  std::string what = "could not copy " + inQuotes(from) + " to " + inQuotes(to);
  const std::string& entry = linux_host::failedEntry(copied.error());
  if (!entry.empty()) what += " (at " + inQuotes(entry) + ")";
  return Error(copied.error().code(), what);
}

Result<> FileManager::removeItem(std::string_view path) const {
  // Never follows a symbolic link; a missing item is a failure (ENOENT).
  const auto removed = linux_host::removeTree(sysroot::toHost(path));
  if (removed) return {};
  return Error(removed.error().code(), "could not remove " + inQuotes(path));
}

Result<std::vector<std::string>> FileManager::contentsOfDirectory(std::string_view path) const {
  const std::string host = sysroot::toHost(path);
  const posix::ScopedDir dir(::opendir(host.c_str()));
  if (!dir) return Error::fromErrno(errno, "could not list the folder " + inQuotes(path));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!linux_host::isDotOrDotDot(entry->d_name)) names.emplace_back(entry->d_name);
    errno = 0;
  }
  if (const int err = errno; err != 0) return Error::fromErrno(err, "could not list the folder " + inQuotes(path));
  std::sort(names.begin(), names.end());  // a stable order: byte order of the names
  return names;
}

std::optional<std::vector<FileURL>> FileManager::mountedVolumeURLs(
    const std::vector<std::string>& /*keys*/) const {
  std::vector<FileURL> volumes{FileURL::fromPath("/")};
  const auto folder = FileURL::fromPath("/Volumes");
  const posix::ScopedDir dir(::opendir(sysroot::toHost(folder.path()).c_str()));
  if (!dir) return volumes;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (linux_host::isDotOrDotDot(entry->d_name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
      names.emplace_back(entry->d_name);
    }
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) volumes.push_back(folder.appending(name));
  return volumes;
}

Result<> FileManager::writeData(std::string_view bytes, const FileURL& url, WriteMode mode) const {
  const auto what = "could not write " + inQuotes(url.path());
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  flags |= mode == WriteMode::kCreateOrFail ? O_EXCL : O_TRUNC;
  posix::ScopedFd file(::open(sysroot::toHost(url.path()).c_str(), flags, 0644));
  if (!file.valid()) return Error::fromErrno(errno, what);
  if (int err = posix::writeAll(file.get(), bytes)) return Error::fromErrno(err, what);
  if (int err = file.close()) return Error::fromErrno(err, what);
  return {};
}

}  // namespace platform
