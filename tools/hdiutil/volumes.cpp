// The volumes folder, its hidden work folders, and the volume marker.
#include "volumes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/linux/open_flags_linux.h"
#include "platform/linux/sysroot_linux.h"
#include "platform/linux/tree_remove_linux.h"
#include "platform/posix/file_descriptor.h"

namespace fs = std::filesystem;

namespace hdiutil {
namespace {

using platform::posix::retryOnInterrupt;
using platform::posix::ScopedFd;
using platform::posix::writeAll;

constexpr std::string_view kVolumeMagic = "hdiutil-volume 1";
constexpr int kMaxVolumeSuffix = 9999;

std::string workFolderName(const std::string& volumes, std::string_view prefix, int attempt) {
  return volumes + "/" + std::string(prefix) + std::to_string(getpid()) + "-" +
         std::to_string(attempt);
}

/// Whether `volume` holds the record that attach leaves at a volume's root.
bool hasVolumeMarker(const std::string& volume) {
  const std::string path = volume + "/" + std::string(kVolumeMarkerName);
  const ScopedFd fd(open(path.c_str(), platform::linux_host::kOpenFile));
  if (!fd.valid()) return false;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::string expected = std::string(kVolumeMagic) + "\n";
  std::string head(expected.size(), '\0');
  const ssize_t n = retryOnInterrupt([&] { return read(fd.get(), head.data(), head.size()); });
  return n == static_cast<ssize_t>(head.size()) && head == expected;
}

std::optional<std::string> realPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (!realpath(path.c_str(), resolved)) return std::nullopt;
  return std::string(resolved);
}

}  // namespace

Result<std::string> volumesFolder(const std::string& context) {
  const std::string host = platform::linux_host::sysroot::toHost("/Volumes");
  if (mkdir(host.c_str(), 0755) != 0 && errno != EEXIST) {
    return Error::fromErrno(errno, context + " (" + host + ")");
  }
  struct stat st {};
  if (lstat(host.c_str(), &st) != 0) return Error::fromErrno(errno, context + " (" + host + ")");
  if (!S_ISDIR(st.st_mode)) return Error::fromErrno(ENOTDIR, context + " (" + host + ")");
  return host;
}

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
    (void)removeTree(entry.path().string());
  }
}

Result<std::string> makeWorkFolder(const std::string& volumes, const std::string& context) {
  for (int attempt = 0; attempt <= kMaxVolumeSuffix; ++attempt) {
    const std::string path = workFolderName(volumes, kAttachingPrefix, attempt);
    if (mkdir(path.c_str(), 0755) == 0) return path;
    if (errno != EEXIST) return Error::fromErrno(errno, context + " (" + path + ")");
  }
  return Error::fromErrno(EEXIST, context + " (" + volumes + ")");
}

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
  return Error(ImageErrc::no_free_volume_name, context + " (" + platform::text::quoted(name) + ")");
}

Result<void> writeVolumeMarker(const std::string& volume, const std::string& imageHost,
                               const std::string& context) {
  const std::string path = volume + "/" + std::string(kVolumeMarkerName);
  ScopedFd fd(open(path.c_str(), platform::linux_host::kCreateFile, 0644));
  if (!fd.valid()) return Error::fromErrno(errno, context + " (" + path + ")");
  const std::string text = std::string(kVolumeMagic) + "\nimage " + imageHost + "\n";
  int err = writeAll(fd.get(), text);
  if (const int closeErr = fd.close(); err == 0) err = closeErr;
  if (err != 0) return Error::fromErrno(err, context + " (" + path + ")");
  return {};
}

Result<VolumeAt> findVolume(const std::string& hostPath, const std::string& context) {
  const fs::path host = hostPath;
  const std::string name = host.filename().string();
  const auto volumes = realPath(platform::linux_host::sysroot::toHost("/Volumes"));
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
  return VolumeAt{*volumes, volume};
}

platform::linux_host::WalkResult removeTree(const std::string& path) {
  return platform::linux_host::removeTree(path,
                                          platform::linux_host::TreeRemoveMode::kOpenUpFolders);
}

}  // namespace hdiutil
