// What signing and checking share of a bundle, on a Linux host.
#include "platform/linux/bundle_files_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/code_signature.h"
#include "platform/linux/open_flags_linux.h"
#include "platform/linux/property_list_linux.h"
#include "platform/linux/sysroot_linux.h"
#include "platform/linux/tree_walk_linux.h"

namespace platform::linux_host {

using posix::ScopedFd;

Result<ScopedFd> openBundle(std::string_view bundlePath) {
  const std::string shown = quoteName(bundlePath);
  if (bundlePath.empty()) return Error::fromErrno(ENOENT, "could not open bundle " + shown);
  // An absolute path lies inside the root, every link on the way resolved there; a relative
  // one (an operand of the codesign tool) is taken from the working folder.
  ScopedFd folder;
  std::string name;
  if (bundlePath.front() == '/') {
    auto parent = sysroot::openParent(bundlePath);
    if (!parent) return Error(parent.error().code(), "could not open bundle " + shown);
    folder = std::move(parent.value().folder);
    name = std::move(parent.value().name);
  } else {
    auto parent = openParentOf(std::string(bundlePath));
    if (!parent) return Error(parent.error().code(), "could not open bundle " + shown);
    folder = std::move(parent.value().first);
    name = std::move(parent.value().second);
  }
  struct stat st {};
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error::fromErrno(errno, "could not open bundle " + shown);
  }
  if (S_ISLNK(st.st_mode)) {
    return Error::fromErrno(ENOTDIR, "bundle " + shown + " is a symbolic link, not a folder");
  }
  if (!S_ISDIR(st.st_mode))
    return Error::fromErrno(ENOTDIR, "bundle " + shown + " is not a folder");
  ScopedFd bundle(::openat(folder.get(), name.c_str(), kOpenFolder));
  if (!bundle.valid()) return Error::fromErrno(errno, "could not open bundle " + shown);
  return bundle;
}

std::string bundleIdentifier(const std::optional<std::string>& infoPlist) {
  if (!infoPlist) return {};
  const auto list = PropertyList::parse(*infoPlist, std::string(kInfoPlistPath));
  if (!list) return {};
  return list.value().root()["CFBundleIdentifier"].string().value_or("");
}

const char* describeKind(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR: return "a folder";
    case S_IFREG: return "a file";
    case S_IFLNK: return "a link";
    case S_IFIFO: return "a named pipe";
    case S_IFSOCK: return "a socket";
    case S_IFCHR:
    case S_IFBLK: return "a device";
    default: return "an unknown kind of item";
  }
}

const char* describeKind(ItemKind kind) {
  switch (kind) {
    case ItemKind::folder: return describeKind(S_IFDIR);
    case ItemKind::file: return describeKind(S_IFREG);
    case ItemKind::link: return describeKind(S_IFLNK);
  }
  return describeKind(0);
}

std::string describeMode(uint32_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace platform::linux_host
