// The system root: the host folder that stands for "/" of the file system the updater sees.
// Private to the Linux platform layer and its tools; the core never sees a host path.
//
// Paths inside the root resolve as if the root were "/": a symbolic link that is absolute
// points into the root, and ".." stops at the root, so nothing reaches a host path outside it
// through a link.
#pragma once

#include <linux/openat2.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/posix/file_descriptor.h"

namespace platform::linux_host::sysroot {

/// openat2(2) of `path` in `folder` with `how`, tried again after EINTR and after EAGAIN: the
/// kernel's answer when a rename or mount anywhere on the machine raced a ".." it resolved
/// under RESOLVE_IN_ROOT or RESOLVE_BENEATH, which asks the caller to try again. Gives up with
/// EAGAIN only after a thousand such answers in a row. Returns the descriptor, or -1 and errno.
int openat2Retrying(int folder, const char* path, const open_how& how);

/// The root folder on the host, canonical, from UPDATER_SYSROOT ("/" when unset or empty).
/// Fails when it does not name an existing folder.
Result<std::string> hostRoot();

/// The folder that holds an item inside the root, opened, and the item's name in it.
struct ParentFolder {
  posix::ScopedFd folder;
  std::string name;  ///< never followed when it is a symbolic link
};

/// Opens the folder that holds the item at the absolute `path`, every link on the way
/// resolved inside the root. Fails as the resolution does (ENOENT, ENOTDIR, ELOOP, ...), and
/// with EINVAL for "/" itself and a path whose last component is "." or "..".
Result<ParentFolder> openParent(std::string_view path);

/// Opens the item at the absolute `path` with `flags` (O_CLOEXEC is added), every link on the
/// way resolved inside the root; the last component too, unless `flags` holds O_NOFOLLOW.
Result<posix::ScopedFd> open(std::string_view path, int flags, unsigned mode = 0);

/// The host path of `path`. An absolute path is taken inside the root: the folders on the way
/// to its last component are resolved as they are now, their links inside the root, and the
/// last component is appended as it is (not followed); what does not exist yet is appended as
/// written, with ".." stopping at what was resolved. A relative path is returned as it is (it
/// is relative to the working folder). For handing a path to code that takes host paths and
/// does not follow the last component; what opens items itself uses openParent() and open().
std::string toHost(std::string_view path);

/// The host path of the item at the absolute `path` as it is now, every link on the way resolved
/// inside the root, the last component's too. For handing an existing item to code that takes
/// host paths and follows links (a program to start, say). Fails as open() does.
Result<std::string> resolve(std::string_view path);

/// The path inside the root of an absolute host path, or nothing when it lies outside.
std::optional<std::string> fromHost(std::string_view hostPath);

}  // namespace platform::linux_host::sysroot
