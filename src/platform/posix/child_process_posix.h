// Running a child process with its two outputs captured. POSIX; the platform's own file maps
// the path it is given to the file to run.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace platform::posix {

/// Runs the file at `file` with argument 0 `shownPath` and then `arguments`, as
/// platform::runChildProcess describes; errors name `shownPath`.
ChildProcessResult runChildProcessAt(const std::string& file, const std::string& shownPath,
                                     const std::vector<std::string>& arguments,
                                     std::chrono::milliseconds timeLimit);

}  // namespace platform::posix
