// Locks on an item's path on a Linux host: flock on a hidden file beside the item, inside the
// system root. The file is removed by the holder that lets go; a waiter that then gets the
// lock on a file no longer there tries again, so two holders never meet.
#include "platform/item_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_url.h"
#include "platform/linux/sysroot.h"
#include "platform/posix/file_descriptor.h"

namespace platform {

struct ItemLock::State {
  sysroot::ParentFolder parent;  ///< the folder beside the item, and the lock file's name
  posix::ScopedFd file;
  std::string previous;
  std::string shown;  ///< the lock file's path inside the root
};

namespace {

Error lockError(int err, const std::string& shown) {
  return Error::fromErrno(err, "could not lock \"" + shown + "\"");
}

/// Reads the whole file open at `fd` from its start.
Result<std::string> readAll(int fd, const std::string& shown) {
  std::string text;
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t n =
        posix::retryOnInterrupt([&] { return ::pread(fd, buffer, sizeof buffer, at); });
    if (n < 0) return lockError(errno, shown);
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
    at += n;
  }
}

}  // namespace

Result<ItemLock> ItemLock::acquire(std::string_view path) {
  const auto url = FileURL::fromPath(path);
  const std::string lockPath =
      url.deletingLastPathComponent().appending("." + url.lastPathComponent() + ".lock").path();
  auto parent = sysroot::openParent(lockPath);
  if (!parent) return lockError(parent.error().code().value(), lockPath);
  const int folder = parent.value().folder.get();
  const char* name = parent.value().name.c_str();
  for (;;) {
    posix::ScopedFd file(
        ::openat(folder, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!file.valid()) return lockError(errno, lockPath);
    if (posix::retryOnInterrupt([&] { return ::flock(file.get(), LOCK_EX); }) != 0) {
      return lockError(errno, lockPath);
    }
    // The holder before us may have removed the file while we waited: then ours is a lock on
    // nothing, and the one to take is whatever is at the name now.
    struct stat held {
    }, named{};
    if (::fstat(file.get(), &held) != 0) return lockError(errno, lockPath);
    if (::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino) {
      continue;
    }
    if (!S_ISREG(held.st_mode)) return lockError(EEXIST, lockPath);
    auto previous = readAll(file.get(), lockPath);
    if (!previous) return previous.error();
    auto state = std::make_unique<State>();
    state->parent = std::move(parent.value());
    state->file = std::move(file);
    state->previous = std::move(previous.value());
    state->shown = lockPath;
    return ItemLock(std::move(state));
  }
}

ItemLock::ItemLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
ItemLock::ItemLock(ItemLock&&) noexcept = default;
ItemLock& ItemLock::operator=(ItemLock&&) noexcept = default;
ItemLock::~ItemLock() { release(); }

const std::string& ItemLock::previousRecord() const {
  static const std::string none;
  return state_ ? state_->previous : none;
}

Result<> ItemLock::setRecord(std::string_view text) {
  if (!state_) return lockError(EBADF, "");
  const int fd = state_->file.get();
  if (::ftruncate(fd, 0) != 0) return lockError(errno, state_->shown);
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = posix::retryOnInterrupt([&] {
      return ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    });
    if (n <= 0) return lockError(n < 0 ? errno : EIO, state_->shown);
    done += static_cast<size_t>(n);
  }
  if (::fdatasync(fd) != 0) return lockError(errno, state_->shown);
  return {};
}

void ItemLock::release() {
  if (!state_) return;
  // Removed while still held, so that no waiter takes the lock on a file about to go.
  (void)::unlinkat(state_->parent.folder.get(), state_->parent.name.c_str(), 0);
  state_.reset();  // closing the file lets go of the lock
}

}  // namespace platform
