// A child process on a Linux host: the executable's path is taken inside the system root.
#include "platform/child_process.h"

#include "platform/linux/sysroot.h"
#include "platform/posix/child_process_posix.h"

namespace platform {

ChildProcessResult runChildProcess(const std::string& executable,
                                   const std::vector<std::string>& arguments) {
  return posix::runChildProcessAt(sysroot::toHost(executable), executable, arguments);
}

}  // namespace platform
