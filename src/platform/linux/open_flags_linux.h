// The ways the Linux platform layer and its tools open items, each named once: what an open may
// follow, whether it may wait, and what it may find at the name. Private to the Linux platform
// layer and its tools.
//
// Whatever is opened without a link being followed is named relative to an open folder (or
// below one, with openBelow or the system root's open), so that O_NOFOLLOW guards only the last
// component: the rest of the way is a descriptor already, or resolved without links.
#pragma once

#include <fcntl.h>

namespace platform::linux_host {

/// A folder to list, or to open entries in: never through a link at its name (ELOOP, or
/// ENOTDIR for anything else there).
inline constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

/// A folder to list where a link at its name is followed: the folder a path names on the host,
/// a folder an administrator linked in, "." of an open folder.
inline constexpr int kOpenFolderThroughLink = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

/// A folder named, not opened for reading (it needs no right on it): for the calls relative to
/// it, its status, and flushes. Add O_NOFOLLOW to refuse a link at its name.
inline constexpr int kFolderPath = O_PATH | O_DIRECTORY | O_CLOEXEC;

/// A file to read, never through a link at its name and never waiting: a named pipe opens at
/// once (the caller then tells a regular file by its status).
inline constexpr int kOpenFile = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

/// The same where a link at its name is followed (a file the caller names on the host).
inline constexpr int kOpenFileThroughLink = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

/// A new file to write: fails when anything is at its name, a link included (dangling or not).
inline constexpr int kCreateFile = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

/// The same, open for reading back what was written too.
inline constexpr int kCreateFileToReadBack = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

}  // namespace platform::linux_host
