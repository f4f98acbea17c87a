// Running commands as nobody with setpriv. Linux.
#include "as_nobody.h"

#include <unistd.h>

#include "process.h"

namespace testsupport {

std::vector<std::string> asNobody(const std::vector<std::string>& argv) {
  std::vector<std::string> command{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                   "--clear-groups"};
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

std::optional<std::string> cannotRunAsNobody() {
  if (::geteuid() != 0) return "running as nobody needs root";
  const RunResult probe = runProcess(asNobody({"/usr/bin/id", "-u"}), {});
  if (probe.exitCode() != 0 || probe.out != "65534\n") {
    return "setpriv could not drop privileges: " + probe.err;
  }
  return std::nullopt;
}

}  // namespace testsupport
