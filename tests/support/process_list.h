// What the tests learn of this process's children, to end what a test leaves running. Declared
// here for any platform; implemented per platform (linux/process_linux.cpp reads /proc,
// and holds the rest of process.h that only Linux can do).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

/// The children of this process, running or ended but not reaped yet.
std::vector<pid_t> children();
/// The command line of `pid`, its arguments joined by spaces; empty once it has gone.
std::string commandLine(pid_t pid);

}  // namespace testsupport
