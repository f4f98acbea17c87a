// A child process on a Linux host: the executable's path is resolved inside the system root, and
// UPDATER_TOOL_TIME_LIMIT (seconds) can shorten the time limit, for tests.
#include "platform/child_process.h"

#include "platform/linux/sysroot_linux.h"
#include "platform/posix/child_process_posix.h"
#include "platform/posix/test_setting.h"
#include "platform/text.h"

namespace platform {

ChildProcessResult runChildProcess(const std::string& executable,
                                   const std::vector<std::string>& arguments,
                                   std::chrono::milliseconds timeLimit) {
  if (const auto seconds = posix::secondsSetting("UPDATER_TOOL_TIME_LIMIT")) {
    timeLimit = std::chrono::milliseconds(static_cast<long long>(*seconds * 1000));
  }
  if (executable.empty() || executable.front() != '/') {
    return posix::runChildProcessAt(executable, executable, arguments, timeLimit);
  }
  // What runs is the item at `executable` with every link on the way resolved inside the root,
  // its own last one too: a link there (the tool replaced by one) leads no further than the root.
  const auto resolved = linux_host::sysroot::resolve(executable);
  if (!resolved) {
    ChildProcessResult result;
    result.startError =
        Error(resolved.error().code(), "could not start " + text::quoted(executable));
    return result;
  }
  return posix::runChildProcessAt(resolved.value(), executable, arguments, timeLimit);
}

}  // namespace platform
