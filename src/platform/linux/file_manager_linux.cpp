// File services on a Linux host. Paths are inside the system root, resolved there (links on the
// way stay inside the root); each operation works relative to the folder that holds its item,
// so that nothing is followed at the end of a path. Errors name the paths inside the root.
#include "platform/file_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "platform/linux/host_linux.h"
#include "platform/linux/open_flags_linux.h"
#include "platform/linux/sysroot_linux.h"
#include "platform/linux/tree_copy_linux.h"
#include "platform/linux/tree_remove_linux.h"
#include "platform/linux/tree_sync_linux.h"
#include "platform/posix/file_descriptor.h"
#include "platform/text.h"

namespace platform {
namespace {

namespace sysroot = linux_host::sysroot;

Error moveError(int err, std::string_view from, std::string_view to) {
  return Error::fromErrno(err, "could not move " + text::quoted(from) + " to " + text::quoted(to));
}

/// Opens a regular file at `parent`/`name` for writing without following a link, refusing one
/// that another name links to. Returns the descriptor or an errno value.
Result<posix::ScopedFd> openLonelyFile(const sysroot::ParentFolder& parent, int flags,
                                       const std::string& what) {
  posix::ScopedFd file(::openat(parent.folder.get(), parent.name.c_str(),
                                flags | O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
  if (!file.valid()) return Error::fromErrno(errno == ELOOP ? EEXIST : errno, what);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return Error::fromErrno(errno, what);
  if (!S_ISREG(st.st_mode)) return Error::fromErrno(EEXIST, what);
  if (st.st_nlink != 1) return Error::fromErrno(EMLINK, what);
  return file;
}

/// Writes `bytes` to the end of `file`, flushes and closes it.
Result<> writeAndFlush(posix::ScopedFd& file, std::string_view bytes, const std::string& what) {
  if (int err = posix::writeAll(file.get(), bytes)) return Error::fromErrno(err, what);
  if (::fsync(file.get()) != 0) return Error::fromErrno(errno, what);
  if (int err = file.close()) return Error::fromErrno(err, what);
  return {};
}

/// Moves `fromName` in `fromDir` to `toName` in `toDir` without replacing anything, where the
/// file system has no rename that refuses to: the target's name is taken first by an item of
/// our own, which the move then replaces, so that whatever is made there meanwhile makes the
/// move fail instead of being replaced. A folder goes over an empty folder made for it (a
/// rename replaces only an empty folder, and nothing else with a folder); anything else is
/// linked at the target's name, then unlinked at its own. Returns 0 or an errno value; EEXIST
/// when something is at the target's name.
int moveWithoutReplacing(int fromDir, const char* fromName, int toDir, const char* toName) {
  struct stat source {};
  if (::fstatat(fromDir, fromName, &source, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(source.st_mode)) {
    if (::linkat(fromDir, fromName, toDir, toName, 0) != 0) return errno;
    if (::unlinkat(fromDir, fromName, 0) == 0) return 0;
    const int err = errno;
    (void)::unlinkat(toDir, toName, 0);  // the second name we just made, never followed
    return err;
  }
  if (::mkdirat(toDir, toName, 0700) != 0) return errno;
  struct stat reserved {};
  const bool known = ::fstatat(toDir, toName, &reserved, AT_SYMLINK_NOFOLLOW) == 0;
  if (::renameat(fromDir, fromName, toDir, toName) == 0) return 0;
  const int err = errno;
  // The empty folder goes again, unless something else has taken its place.
  struct stat now {};
  if (known && ::fstatat(toDir, toName, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      now.st_dev == reserved.st_dev && now.st_ino == reserved.st_ino) {
    (void)::unlinkat(toDir, toName, AT_REMOVEDIR);
  }
  return err;
}

/// Whether this process may give what it makes to any owner and group.
bool mayGiveItemsAway() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_CHOWN / 32].effective & (1u << (CAP_CHOWN % 32))) != 0;
}

/// A tree walk's failure as the file manager's error: `message` says what failed; the entry it
/// failed at is added.
Error naming(const linux_host::WalkFailure& failure, std::string message) {
  if (!failure.entry.empty()) message += " (at " + text::quoted(failure.entry) + ")";
  return Error(failure.code, message);
}

}  // namespace

bool FileManager::fileExists(std::string_view path) const {
  const auto parent = sysroot::openParent(path);
  struct stat st {};
  if (!parent) return path == "/";
  return ::fstatat(parent.value().folder.get(), parent.value().name.c_str(), &st,
                   AT_SYMLINK_NOFOLLOW) == 0;
}

Result<> FileManager::moveItem(std::string_view from, std::string_view to) const {
  auto source = sysroot::openParent(from);
  if (!source) return moveError(source.error().code().value(), from, to);
  auto target = sysroot::openParent(to);
  if (!target) return moveError(target.error().code().value(), from, to);
  const int fromDir = source.value().folder.get();
  const int toDir = target.value().folder.get();
  const char* fromName = source.value().name.c_str();
  const char* toName = target.value().name.c_str();
  if (::renameat2(fromDir, fromName, toDir, toName, RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL) return moveError(errno, from, to);
    // The file system cannot rename without replacing.
    if (int err = moveWithoutReplacing(fromDir, fromName, toDir, toName)) {
      return moveError(err, from, to);
    }
  }
  // The rename is only durable once both folders' entries are on stable storage.
  if (int err = linux_host::synchronizeFolder(toDir)) return moveError(err, from, to);
  if (from != to && source.value().folder.get() != toDir) {
    struct stat a {
    }, b{};
    const bool same = ::fstat(fromDir, &a) == 0 && ::fstat(toDir, &b) == 0 &&
                      a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    if (!same) {
      if (int err = linux_host::synchronizeFolder(fromDir)) return moveError(err, from, to);
    }
  }
  return {};
}

Result<> FileManager::checkMoveDestination(std::string_view from, std::string_view to) const {
  if (fileExists(to)) return moveError(EEXIST, from, to);
  return {};
}

Result<> FileManager::createDirectory(std::string_view path) const {
  const auto what = [&] { return "could not make the folder " + text::quoted(path); };
  auto parent = sysroot::openParent(path);
  if (!parent) return Error(parent.error().code(), what());
  if (::mkdirat(parent.value().folder.get(), parent.value().name.c_str(), 0700) != 0) {
    return Error::fromErrno(errno, what());
  }
  return {};
}

Result<> FileManager::copyItem(std::string_view from, std::string_view to, std::string_view ownerOf,
                               CopyDestination destination, std::string_view reuseFrom,
                               CopiedDigests* digests) const {
  const auto what = [&] {
    return "could not copy " + text::quoted(from) + " to " + text::quoted(to);
  };
  auto source = sysroot::openParent(from);
  if (!source) return Error(source.error().code(), what());
  auto target = sysroot::openParent(to);
  if (!target) return Error(target.error().code(), what());
  std::optional<linux_host::ItemOwner> owner;
  if (!ownerOf.empty() && mayGiveItemsAway()) {
    const auto whose = [&](int err) {
      return Error::fromErrno(err, what() + " with the owner of " + text::quoted(ownerOf));
    };
    auto item = sysroot::openParent(ownerOf);
    struct stat st {};
    if (item && ::fstatat(item.value().folder.get(), item.value().name.c_str(), &st,
                          AT_SYMLINK_NOFOLLOW) == 0) {
      owner = linux_host::ItemOwner{st.st_uid, st.st_gid};
    } else if (const int err = item ? errno : item.error().code().value(); err != ENOENT) {
      return whose(err);
    }
  }
  // Reuse is a saving, never a condition: a folder that cannot be opened is not reused.
  posix::ScopedFd reused;
  if (!reuseFrom.empty()) {
    if (auto parent = sysroot::openParent(reuseFrom)) {
      reused.reset(::openat(parent.value().folder.get(), parent.value().name.c_str(),
                            linux_host::kOpenFolder));
    }
  }
  const auto copied = linux_host::copyTree(
      {source.value().folder.get(), source.value().name},
      {target.value().folder.get(), target.value().name}, linux_host::processorWorkers(),
      {.owner = owner,
       .digests = digests ? &digests->record() : nullptr,
       .intoEmptyFolder = destination == CopyDestination::kEmptyFolder,
       .reuseFrom = reused.get()});
  if (copied) return {};
  return naming(copied.error(), what());
}

Result<> FileManager::synchronizeItem(std::string_view path) const {
  const auto what = [&] { return "could not flush " + text::quoted(path); };
  auto item = sysroot::openParent(path);
  if (!item) return Error(item.error().code(), what());
  // Each file and folder flushed on its own, after a pass that starts every file's write-back:
  // one flush of the whole file system costs less alone, but it also writes the attached
  // volume's data, which the detach then has to delete from the disk; this way that data is
  // dropped unwritten, and the flush and the detach together take about half the time (measured
  // in bench/). The flushes mostly wait on the disk, so they get more workers than
  // the copy.
  constexpr unsigned kFlushWorkers = 32;
  const auto synced =
      linux_host::synchronizeTree({item.value().folder.get(), item.value().name}, kFlushWorkers,
                                  linux_host::TreeSyncMode::kWriteBackFirst);
  if (!synced) return naming(synced.error(), what());
  return {};
}

std::optional<std::string> FileManager::itemIdentity(std::string_view path) const {
  const auto parent = sysroot::openParent(path);
  if (!parent) return std::nullopt;
  return linux_host::identityAt(parent.value().folder.get(), parent.value().name.c_str());
}

Result<> FileManager::removeItem(std::string_view path, RemoveMode mode,
                                 std::string_view identity) const {
  const auto what = [&] { return "could not remove " + text::quoted(path); };
  auto item = sysroot::openParent(path);
  if (!item) return Error(item.error().code(), what());
  const int folder = item.value().folder.get();
  const std::string& name = item.value().name;
  if (mode == RemoveMode::kFileOrLink || mode == RemoveMode::kEmptyFolder) {
    // Never follows a symbolic link; a folder is refused rather than emptied, and so is
    // anything else where an empty folder is asked for.
    if (!identity.empty()) {
      // A missing item is missing, not another one.
      const auto there = linux_host::identityAt(folder, name.c_str());
      if (!there) return Error::fromErrno(errno, what());
      if (*there != identity) return Error(Errc::other_item, what());
    }
    const int flags = mode == RemoveMode::kEmptyFolder ? AT_REMOVEDIR : 0;
    if (::unlinkat(folder, name.c_str(), flags) != 0) return Error::fromErrno(errno, what());
    return {};
  }
  const auto removed = linux_host::removeTree({folder, name},
                                              mode == RemoveMode::kOwnItemOpenedUp
                                                  ? linux_host::TreeRemoveMode::kOpenUpFolders
                                                  : linux_host::TreeRemoveMode::kAsItIs,
                                              linux_host::kMaxWorkers, identity);
  if (removed) return {};
  return Error(removed.error().code, what());
}

Result<std::vector<std::string>> FileManager::contentsOfDirectory(std::string_view path) const {
  const auto what = [&] { return "could not list the folder " + text::quoted(path); };
  auto folder = sysroot::open(path, linux_host::kOpenFolderThroughLink);
  if (!folder) return Error(folder.error().code(), what());
  const posix::ScopedDir dir = posix::openDirectoryStream(folder.value().get());
  if (!dir) return Error::fromErrno(errno, what());
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!linux_host::isDotOrDotDot(entry->d_name)) names.emplace_back(entry->d_name);
    errno = 0;
  }
  if (const int err = errno; err != 0) return Error::fromErrno(err, what());
  std::sort(names.begin(), names.end());  // a stable order: byte order of the names
  return names;
}

std::optional<std::vector<FileURL>> FileManager::mountedVolumeURLs(
    const std::vector<std::string>& /*keys*/) const {
  std::vector<FileURL> volumes{FileURL::fromPath("/")};
  const auto folder = FileURL::fromPath("/Volumes");
  const auto opened = sysroot::open(folder.path(), linux_host::kOpenFolderThroughLink);
  if (!opened) return volumes;
  const posix::ScopedDir dir = posix::openDirectoryStream(opened.value().get());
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
  const auto what = "could not write " + text::quoted(url.path());
  auto parent = sysroot::openParent(url.path());
  if (!parent) return Error(parent.error().code(), what);
  posix::ScopedFd file;
  if (mode == WriteMode::kCreateOrFail) {
    file.reset(::openat(parent.value().folder.get(), parent.value().name.c_str(),
                        linux_host::kCreateFile, 0644));
    if (!file.valid()) return Error::fromErrno(errno, what);
  } else {
    auto lonely = openLonelyFile(parent.value(), O_CREAT, what);
    if (!lonely) return lonely.error();
    file = std::move(lonely.value());
    if (::ftruncate(file.get(), 0) != 0) return Error::fromErrno(errno, what);
  }
  if (auto written = writeAndFlush(file, bytes, what); !written) return written;
  // The file's name (and the removal of one before it) is durable once its folder is flushed.
  if (const int err = linux_host::synchronizeFolder(parent.value().folder.get())) {
    return Error::fromErrno(err, what);
  }
  return {};
}

Result<> FileManager::appendData(std::string_view bytes, const FileURL& url) const {
  const auto what = "could not write " + text::quoted(url.path());
  auto parent = sysroot::openParent(url.path());
  if (!parent) return Error(parent.error().code(), what);
  auto file = openLonelyFile(parent.value(), O_APPEND, what);
  if (!file) return file.error();
  return writeAndFlush(file.value(), bytes, what);
}

}  // namespace platform
