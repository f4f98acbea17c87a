// Locks on an item's path on a Linux host: flock on a hidden file beside the item, inside the
// system root. The file is removed by the holder that lets go; a waiter that then gets the
// lock on a file no longer there tries again, so two holders never meet.
//
// The lock's file is opened for reading only and made readable by all, so that every account
// that may change the folder can take the lock, whoever made the file. The record is a file of
// its own beside it, readable by all, written under a temporary name and renamed into place;
// it names the lock's file it was written under, so that a record left behind by a holder that
// let go (the lock's file removed) is never taken for a killed holder's.
#include "platform/item_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/file_url.h"
#include "platform/linux/atomic_file_linux.h"
#include "platform/linux/bundle_files_linux.h"
#include "platform/linux/open_flags_linux.h"
#include "platform/linux/sysroot_linux.h"
#include "platform/linux/tree_sync_linux.h"
#include "platform/linux/tree_walk_linux.h"
#include "platform/posix/file_descriptor.h"
#include "platform/text.h"

namespace platform {

struct ItemLock::State {
  linux_host::sysroot::ParentFolder
      parent;                 ///< the folder beside the item, and the lock file's name
  std::string recordName;     ///< the record's name in that folder
  std::string newRecordName;  ///< where a new record is written before it takes its place
  posix::ScopedFd file;
  std::string identity;  ///< the lock file's, which every record written under it names
  std::string previous;
  bool standing = false;   ///< a record is there for the next holder
  std::string distrusted;  ///< why a record there was not taken; empty when none was refused
  bool foreign = false;    ///< the record there is one not taken, which this holder leaves be
  std::string shown;       ///< the lock file's path inside the root
  std::string recordShown;
};

namespace {

constexpr int kOpenToRead = linux_host::kOpenFile | O_NOCTTY;
/// Readable by every account that may take the lock; written only by its holder.
constexpr mode_t kShared = 0644;
/// A record is a line or two; anything longer is not one of ours.
constexpr size_t kMaxRecord = ItemLock::kMaxRecordBytes;

Error lockError(int err, const std::string& shown) {
  return Error::fromErrno(err, "could not lock " + text::quoted(shown));
}

/// `what` (which names the item) refused because the item is no plain file. A link is named in
/// full, as the lock's messages always have.
Error notAPlainFile(mode_t mode, const std::string& what) {
  const char* kind = S_ISLNK(mode) ? "a symbolic link" : linux_host::describeKind(mode);
  return Error::fromErrno(EEXIST, what + ", which is " + kind);
}

/// `file`, just opened (or not: invalid, with errno set), when it is a plain file; else why
/// not, in an error that `what` names.
Result<posix::ScopedFd> plainFile(posix::ScopedFd file, const std::string& what) {
  if (!file.valid()) {
    // O_NOFOLLOW refuses a link with ELOOP.
    return errno == ELOOP ? notAPlainFile(S_IFLNK, what) : Error::fromErrno(errno, what);
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return Error::fromErrno(errno, what);
  if (!S_ISREG(st.st_mode)) return notAPlainFile(st.st_mode, what);
  return file;
}

/// Opens the lock file for reading, making it when there is none (and then saying so in
/// `made`).
Result<posix::ScopedFd> openLockFile(int folder, const char* name, const std::string& shown,
                                     bool& made) {
  const std::string what = "could not lock " + text::quoted(shown);
  for (;;) {
    posix::ScopedFd file(::openat(folder, name, kOpenToRead));
    made = !file.valid() && errno == ENOENT;
    if (made) {
      file.reset(::openat(folder, name, kOpenToRead | O_CREAT | O_EXCL, kShared));
      if (!file.valid() && errno == EEXIST) continue;  // made by another run: that is the lock
      // Whatever this process's umask, every account that may take the lock can open it.
      if (file.valid() && ::fchmod(file.get(), kShared) != 0) return Error::fromErrno(errno, what);
    }
    return plainFile(std::move(file), what);
  }
}

/// The text that names the file open at `fd` among the items of its volume.
Result<std::string> identityOf(int fd, const std::string& shown) {
  auto identity = linux_host::identityAt(fd, "");
  if (!identity) return lockError(errno, shown);
  return std::move(*identity);
}

/// Why an item of the lock's (its file, or a record) that `st` describes is not to be trusted:
/// the lock's holders write them as their own account or as root, with no write bit for group
/// or others, so anything else may have been made or changed by another account, which could
/// then make a run remove what is not its own. A run as root trusts root's alone. Empty when
/// trusted.
std::string distrustOf(const struct stat& st) {
  const uid_t self = ::geteuid();
  if (st.st_uid != self && st.st_uid != 0) {
    return "owned by uid " + std::to_string(st.st_uid) + ", not by this account or root";
  }
  const bool group = (st.st_mode & S_IWGRP) != 0;
  const bool others = (st.st_mode & S_IWOTH) != 0;
  if (group && others) return "group and others may write it";
  if (group) return "group may write it";
  if (others) return "others may write it";
  return {};
}

/// A record as read: its text, or why it was not read.
struct Record {
  std::string text;      ///< empty when there is none, or when it was not read
  std::string distrust;  ///< why it was not read (distrustOf); empty when it was
};

/// The record file's content, empty when there is none; not read when it, or the lock's file
/// (`lock`, shown as `lockShown`), could have been written by another account. Judged by the
/// file it reads, so that nothing put at its name after a look is read unjudged.
Result<Record> readRecord(int folder, const std::string& name, const std::string& shown,
                          const struct stat& lock, const std::string& lockShown) {
  const std::string what = "could not read the lock's record " + text::quoted(shown);
  const auto distrust = [&](const struct stat& st) {
    if (std::string why = distrustOf(st); !why.empty()) return why;
    if (const std::string why = distrustOf(lock); !why.empty()) {
      return "its lock file " + text::quoted(lockShown) + ": " + why;
    }
    return std::string();
  };
  posix::ScopedFd opened(::openat(folder, name.c_str(), kOpenToRead));
  if (!opened.valid() && errno == ENOENT) return Record{};
  if (!opened.valid() && errno == EACCES) {
    // One this account may not read is judged by a look at it, as nothing of it is read.
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      if (std::string why = distrust(st); !why.empty()) return Record{{}, std::move(why)};
    }
    errno = EACCES;
  }
  auto file = plainFile(std::move(opened), what);
  if (!file) return file.error();
  struct stat st {};
  if (::fstat(file.value().get(), &st) != 0) return Error::fromErrno(errno, what);
  if (std::string why = distrust(st); !why.empty()) return Record{{}, std::move(why)};
  std::string text;
  char buffer[1024];
  for (;;) {
    const ssize_t n =
        posix::retryOnInterrupt([&] { return ::read(file.value().get(), buffer, sizeof buffer); });
    if (n < 0) return Error::fromErrno(errno, what);
    if (n == 0) return Record{std::move(text), {}};
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > kMaxRecord) return Error::fromErrno(EFBIG, what);
  }
}

std::string recordHeader(const std::string& identity) { return "lock " + identity + "\n"; }

}  // namespace

Result<ItemLock> ItemLock::acquire(std::string_view path) {
  const auto url = FileURL::fromPath(path);
  const auto folderURL = url.deletingLastPathComponent();
  const std::string hidden = "." + url.lastPathComponent();
  const std::string lockPath = folderURL.appending(hidden + ".lock").path();
  const std::string recordPath = folderURL.appending(hidden + ".record").path();
  auto parent = linux_host::sysroot::openParent(lockPath);
  if (!parent) return lockError(parent.error().code().value(), lockPath);
  const int folder = parent.value().folder.get();
  const char* name = parent.value().name.c_str();
  for (;;) {
    bool made = false;
    auto file = openLockFile(folder, name, lockPath, made);
    if (!file) return file.error();
    const int fd = file.value().get();
    if (posix::retryOnInterrupt([&] { return ::flock(fd, LOCK_EX); }) != 0) {
      return lockError(errno, lockPath);
    }
    // The holder before us may have removed the file while we waited: then ours is a lock on
    // nothing, and the one to take is whatever is at the name now.
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) != 0) return lockError(errno, lockPath);
    if (::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino) {
      continue;
    }
    auto identity = identityOf(fd, lockPath);
    if (!identity) return identity.error();
    auto state = std::make_unique<State>();
    state->recordName = FileURL::fromPath(recordPath).lastPathComponent();
    state->newRecordName = state->recordName + ".new";
    auto record = readRecord(folder, state->recordName, recordPath, held, lockPath);
    if (!record) {
      // A lock file made just now is no one's; one that was there may go with a record.
      if (made) (void)::unlinkat(folder, name, 0);
      return record.error();
    }
    if (!record.value().distrust.empty()) {
      // A record is taken only from files that no other account could have written: one
      // that is not is left as it is, for whoever it may be of, and what it names is not
      // this run's.
      state->distrusted = text::quoted(recordPath) + " (" + record.value().distrust + ")";
      state->foreign = true;
      state->standing = true;
    }
    // A record written under another lock file was left by a holder that let go.
    const std::string header = recordHeader(identity.value());
    const std::string& text = record.value().text;
    if (text.starts_with(header)) state->previous = text.substr(header.size());
    if (!state->foreign) state->standing = !state->previous.empty();
    state->parent = std::move(parent.value());
    state->file = std::move(file.value());
    state->identity = std::move(identity.value());
    state->shown = lockPath;
    state->recordShown = recordPath;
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

const std::string& ItemLock::distrustedRecord() const {
  static const std::string none;
  return state_ ? state_->distrusted : none;
}

Result<> ItemLock::setRecord(std::string_view text) {
  if (!state_) return Error::fromErrno(EBADF, "could not write the lock's record");
  const std::string what = "could not write the lock's record " + text::quoted(state_->recordShown);
  const std::string content = recordHeader(state_->identity) + std::string(text);
  // Whatever is written, the next holder must be able to read back.
  if (content.size() > kMaxRecord) return Error::fromErrno(EFBIG, what);
  // Readable by every account that may take the lock, whatever this process's umask.
  bool renamed = false;
  const int err =
      linux_host::writeFileAtomically(state_->parent.folder.get(), state_->recordName,
                                      state_->newRecordName, content, kShared, &renamed);
  if (renamed) {
    // Ours now, whatever stood there before; but a record that may not be on the disk is not
    // one to leave for the next holder.
    state_->foreign = false;
    state_->standing = err == 0;
  }
  if (err) return Error::fromErrno(err, what);
  return {};
}

Result<> ItemLock::clearRecord() {
  if (!state_) return Error::fromErrno(EBADF, "could not remove the lock's record");
  if (state_->foreign) return {};  // not ours to remove: it stays for whoever it is of
  state_->standing = false;
  const int folder = state_->parent.folder.get();
  int err = ::unlinkat(folder, state_->recordName.c_str(), 0) == 0 ? 0 : errno;
  if (err == ENOENT) return {};
  if (err == 0) err = linux_host::synchronizeFolder(folder);
  if (err)
    return Error::fromErrno(
        err, "could not remove the lock's record " + text::quoted(state_->recordShown));
  return {};
}

void ItemLock::release() {
  if (!state_) return;
  // Removed while still held, so that no waiter takes the lock on a file about to go; the
  // record before the lock's file, so that a holder killed in between leaves no record behind
  // without the lock file it names.
  const int folder = state_->parent.folder.get();
  (void)::unlinkat(folder, state_->newRecordName.c_str(), 0);
  if (!state_->standing) {
    (void)::unlinkat(folder, state_->recordName.c_str(), 0);
    (void)::unlinkat(folder, state_->parent.name.c_str(), 0);
  }
  state_.reset();  // closing the file lets go of the lock
}

}  // namespace platform
