// What /proc/locks tells of the file locks processes hold and wait for.
#pragma once

#include <sys/types.h>

#include <optional>

namespace testsupport {

/// Whether /proc/locks shows `pid` waiting for a flock on the file with inode `inode`; nothing
/// when /proc/locks cannot be read.
std::optional<bool> waitsForFlock(pid_t pid, ino_t inode);

}  // namespace testsupport
