// A private mount namespace for the test process, and file systems mounted in it.
#include "mount_namespace.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport {
namespace {

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::optional<std::string> enterPrivateMountNamespace() {
  if (unshare(CLONE_NEWNS) != 0) {
    return errnoText(
        "this machine refuses a private mount namespace (unshare(CLONE_NEWNS) needs "
        "CAP_SYS_ADMIN)");
  }
  // Without this, mounts made here could show up in the host's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return errnoText("the mounts of the new namespace cannot be made private");
  }
  return std::nullopt;
}

Mounts::~Mounts() {
  for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
}

std::optional<std::string> Mounts::tmpfs(const fs::path& where, size_t bytes) {
  fs::create_directories(where);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return errnoText("cannot mount a tmpfs at " + where.string());
  }
  mounted_.push_back(where);
  return std::nullopt;
}

std::optional<std::string> Mounts::resizeTmpfs(const fs::path& where, size_t bytes) {
  const std::string options = "size=" + std::to_string(bytes);
  if (mount("tmpfs", where.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, options.c_str()) !=
      0) {
    return errnoText("cannot resize the tmpfs at " + where.string());
  }
  return std::nullopt;
}

std::optional<std::string> Mounts::bind(const fs::path& source, const fs::path& where,
                                        bool readOnly) {
  if (mount(source.c_str(), where.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return errnoText("cannot bind " + source.string() + " at " + where.string());
  }
  mounted_.push_back(where);
  if (readOnly &&
      mount(nullptr, where.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    return errnoText("cannot make the bind mount at " + where.string() + " read-only");
  }
  return std::nullopt;
}

size_t usedBytes(const fs::path& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0)
    throw std::runtime_error(errnoText("statvfs " + path.string()));
  return static_cast<size_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
}

}  // namespace testsupport
