// A private mount namespace for the test process, and file systems mounted in it.
#include "mount_namespace.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/posix/file_descriptor.h"
#include "process.h"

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

std::optional<std::string> Mounts::cloningXfs(const fs::path& image, const fs::path& where,
                                              size_t bytes) {
  using platform::posix::ScopedFd;
  std::string mkfs;
  for (const char* candidate : {"/usr/sbin/mkfs.xfs", "/sbin/mkfs.xfs"}) {
    if (::access(candidate, X_OK) == 0) mkfs = candidate;
  }
  if (mkfs.empty()) return "mkfs.xfs is not installed (xfsprogs; ./scripts/deps.sh installs it)";
  {
    const ScopedFd file(::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file.valid() || ::ftruncate(file.get(), static_cast<off_t>(bytes)) != 0) {
      return errnoText("cannot make the image " + image.string());
    }
  }
  const RunResult made = runProcess({mkfs, "-q", "-m", "reflink=1", image.string()}, {});
  if (made.exitCode() != 0) return "mkfs.xfs failed: " + made.err;
  const ScopedFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!control.valid()) return errnoText("no loop devices here (/dev/loop-control)");
  const ScopedFd backing(::open(image.c_str(), O_RDWR | O_CLOEXEC));
  if (!backing.valid()) return errnoText("cannot open " + image.string());
  fs::create_directories(where);
  // Other processes take free loop devices too: one taken between the two calls is tried again.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (number < 0) return errnoText("no free loop device");
    const std::string device = "/dev/loop" + std::to_string(number);
    const ScopedFd loop(::open(device.c_str(), O_RDWR | O_CLOEXEC));
    if (!loop.valid()) return errnoText("cannot open " + device);
    loop_config config{};
    config.fd = static_cast<uint32_t>(backing.get());
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;  // the device goes once unmounted and closed
    if (::ioctl(loop.get(), LOOP_CONFIGURE, &config) != 0) {
      if (errno == EBUSY) continue;
      return errnoText("cannot set up " + device);
    }
    if (mount(device.c_str(), where.c_str(), "xfs", MS_NOSUID | MS_NODEV, nullptr) != 0) {
      return errnoText("cannot mount an XFS at " + where.string());
    }
    mounted_.push_back(where);
    return std::nullopt;
  }
  return "every free loop device was taken by another process first";
}

size_t usedBytes(const fs::path& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0)
    throw std::runtime_error(errnoText("statvfs " + path.string()));
  return static_cast<size_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
}

}  // namespace testsupport
