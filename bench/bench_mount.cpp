// The benchmark's cloning file system: mkfs.xfs, a loop device set up with LOOP_CONFIGURE, one
// mount, in a private mount namespace.
#include "bench_mount.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "bench_process.h"
#include "platform/posix/file_descriptor.h"

namespace bench {
namespace {

using platform::posix::ScopedFd;

std::runtime_error failure(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

void enterPrivateMountNamespace() {
  static const bool entered = [] {
    if (::unshare(CLONE_NEWNS) != 0) {
      throw failure("this machine refuses a private mount namespace (unshare(CLONE_NEWNS))");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      throw failure("the mounts of the new namespace cannot be made private");
    }
    return true;
  }();
  (void)entered;
}

/// Sets up a free loop device on `backing`; returns its open descriptor and sets `device`.
ScopedFd attachLoop(int backing, std::string& device) {
  const ScopedFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!control.valid()) throw failure("no loop devices here (/dev/loop-control)");
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (number < 0) throw failure("no free loop device");
    device = "/dev/loop" + std::to_string(number);
    ScopedFd loop(::open(device.c_str(), O_RDWR | O_CLOEXEC));
    if (!loop.valid()) throw failure("cannot open " + device);
    for (const bool direct : {true, false}) {
      loop_config config{};
      config.fd = static_cast<uint32_t>(backing);
      config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (direct ? LO_FLAGS_DIRECT_IO : 0);
      if (::ioctl(loop.get(), LOOP_CONFIGURE, &config) == 0) return loop;
      if (errno == EBUSY) break;  // taken meanwhile: another device
    }
    if (errno != EBUSY) throw failure("cannot set up " + device);
  }
  throw std::runtime_error("every free loop device was taken by another process first");
}

}  // namespace

CloningVolume::CloningVolume(const std::string& image, const std::string& where, uint64_t bytes)
    : image_(image), where_(where) {
  enterPrivateMountNamespace();
  std::string mkfs;
  for (const char* candidate : {"/usr/sbin/mkfs.xfs", "/sbin/mkfs.xfs"}) {
    if (::access(candidate, X_OK) == 0) mkfs = candidate;
  }
  if (mkfs.empty()) {
    throw std::runtime_error("mkfs.xfs is not installed (xfsprogs; ./scripts/deps.sh installs it)");
  }
  {
    const ScopedFd file(::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file.valid() || ::ftruncate(file.get(), static_cast<off_t>(bytes)) != 0) {
      throw failure("cannot make the image " + image);
    }
  }
  runChecked({mkfs, "-q", "-m", "reflink=1", image});
  const ScopedFd backing(::open(image.c_str(), O_RDWR | O_CLOEXEC));
  if (!backing.valid()) throw failure("cannot open " + image);
  const ScopedFd loop = attachLoop(backing.get(), device_);
  if (::mount(device_.c_str(), where.c_str(), "xfs", MS_NOSUID | MS_NODEV, nullptr) != 0) {
    throw failure("cannot mount an XFS at " + where);
  }
}

CloningVolume::~CloningVolume() {
  (void)::umount2(where_.c_str(), 0);
  (void)::unlink(image_.c_str());
}

uint64_t CloningVolume::deviceWritten() const {
  // The seventh field of a block device's stat: sectors written, of 512 bytes whatever the device.
  std::ifstream in("/sys/block/" + device_.substr(device_.rfind('/') + 1) + "/stat");
  uint64_t field[7] = {};
  for (auto& f : field) in >> f;
  return field[6] * 512;
}

uint64_t CloningVolume::used() const {
  struct statvfs st {};
  if (::statvfs(where_.c_str(), &st) != 0) throw failure("statvfs " + where_);
  return static_cast<uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
}

void CloningVolume::settle() const {
  const ScopedFd fd(::open(where_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) (void)::syncfs(fd.get());
}

}  // namespace bench
