// A child process on a Linux host: the executable's path is taken inside the system root, and
// UPDATER_TOOL_TIME_LIMIT (seconds) can shorten the time limit, for tests.
#include "platform/child_process.h"

#include <cstdlib>

#include "platform/linux/sysroot.h"
#include "platform/posix/child_process_posix.h"

namespace platform {

ChildProcessResult runChildProcess(const std::string& executable,
                                   const std::vector<std::string>& arguments,
                                   std::chrono::milliseconds timeLimit) {
  if (const char* setting = std::getenv("UPDATER_TOOL_TIME_LIMIT"); setting && *setting) {
    char* end = nullptr;
    const double seconds = std::strtod(setting, &end);
    if (end && *end == '\0' && seconds > 0 && seconds < 1e6) {
      timeLimit = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    }
  }
  return posix::runChildProcessAt(sysroot::toHost(executable), executable, arguments, timeLimit);
}

}  // namespace platform
