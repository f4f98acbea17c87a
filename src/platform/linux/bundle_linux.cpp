// Application bundles on a Linux host: read relative to open folders, never through a link.
#include "platform/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/linux/open_flags_linux.h"
#include "platform/linux/property_list_linux.h"
#include "platform/linux/sysroot_linux.h"
#include "platform/posix/file_descriptor.h"
#include "platform/text.h"

namespace platform {

using linux_host::kOpenFile;
using linux_host::kOpenFolder;
using linux_host::kOpenFolderThroughLink;

Result<> checkApplicationBundle(std::string_view path) {
  const std::string shown = text::quoted(path);
  const auto notABundle = [&](const std::string& why) {
    return Error(Errc::not_a_bundle, shown + " " + why);
  };
  const auto failed = [&](int err, const std::string& what) {
    return Error::fromErrno(err, "could not read " + shown + " (" + what + ")");
  };
  auto parent = linux_host::sysroot::openParent(path);
  if (!parent) return failed(parent.error().code().value(), "its folder");
  struct stat st {};
  const int folder = parent.value().folder.get();
  const char* name = parent.value().name.c_str();
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno, "the item");
  if (S_ISLNK(st.st_mode)) return notABundle("is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return notABundle("is not a folder");

  const posix::ScopedFd bundle(::openat(folder, name, kOpenFolder));
  if (!bundle.valid()) return failed(errno, "the bundle");
  const posix::ScopedFd contents(::openat(bundle.get(), "Contents", kOpenFolder));
  if (!contents.valid()) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
      return notABundle("has no Contents folder");
    }
    return failed(errno, "Contents");
  }
  const posix::ScopedFd infoFile(::openat(contents.get(), "Info.plist", kOpenFile));
  if (!infoFile.valid()) {
    if (errno == ENOENT || errno == ELOOP) return notABundle("has no Contents/Info.plist");
    return failed(errno, "Contents/Info.plist");
  }
  const auto info = linux_host::PropertyList::read(infoFile.get(), "Contents/Info.plist");
  if (!info)
    return notABundle("has no readable Contents/Info.plist (" +
                      info.error().localizedDescription() + ")");
  const auto executable = info.value().root()["CFBundleExecutable"].string();
  if (!executable || executable->empty()) {
    return notABundle("names no executable (CFBundleExecutable) in Contents/Info.plist");
  }
  if (executable->find('/') != std::string::npos || *executable == "." || *executable == "..") {
    return notABundle("names an executable outside Contents/MacOS");
  }
  // As messages show it: the name comes from the new bundle.
  const std::string exePath = "Contents/MacOS/" + text::escaped(*executable, text::Escape::kName);
  const posix::ScopedFd macOS(::openat(contents.get(), "MacOS", kOpenFolder));
  if (!macOS.valid() ||
      ::fstatat(macOS.get(), executable->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
      return notABundle("has no executable " + exePath);
    }
    return failed(errno, exePath);
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    return notABundle("has no executable " + exePath + " (not an executable file)");
  }
  return {};
}

Result<std::optional<std::string>> bundleVersion(std::string_view path, LinkAtPath link) {
  const std::string shown = text::quoted(path);
  const auto failed = [&](int err, const std::string& what) {
    return Error::fromErrno(err, "could not read the version of " + shown + " (" + what + ")");
  };
  posix::ScopedFd bundle;
  if (link == LinkAtPath::kReadThrough) {
    auto opened = linux_host::sysroot::open(path, kOpenFolderThroughLink);
    if (!opened) return failed(opened.error().code().value(), "the bundle");
    bundle = std::move(opened.value());
  } else {
    auto parent = linux_host::sysroot::openParent(path);
    if (!parent) return failed(parent.error().code().value(), "its folder");
    bundle.reset(::openat(parent.value().folder.get(), parent.value().name.c_str(), kOpenFolder));
    if (!bundle.valid()) return failed(errno, "the bundle");
  }
  // Only a name that is certainly not there means no version; a link, a file where a folder
  // belongs or a folder that may not be read could be hiding one.
  const posix::ScopedFd contents(::openat(bundle.get(), "Contents", kOpenFolder));
  if (!contents.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return failed(errno, "Contents");
  }
  const posix::ScopedFd infoFile(::openat(contents.get(), "Info.plist", kOpenFile));
  if (!infoFile.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return failed(errno, "Contents/Info.plist");
  }
  const auto info =
      linux_host::PropertyList::read(infoFile.get(), "Contents/Info.plist of " + shown);
  if (!info) return info.error();
  const auto root = info.value().root();
  if (!root.isDictionary())
    return Error(Errc::not_a_property_list, "Contents/Info.plist of " + shown);
  const auto value = root["CFBundleVersion"];
  if (!value.exists()) return std::optional<std::string>();
  auto version = value.string();
  if (!version) {
    return Error(Errc::not_a_version, "could not read the version of " + shown +
                                          " (CFBundleVersion in Contents/Info.plist)");
  }
  if (version->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*version));
}

}  // namespace platform
