// What /proc/locks tells of the file locks processes hold and wait for.
#include "file_locks.h"

#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

std::optional<bool> waitsForFlock(pid_t pid, ino_t inode) {
  std::ifstream locks("/proc/locks");
  if (!locks) return std::nullopt;
  const std::string suffix = ":" + std::to_string(inode);
  for (std::string line; std::getline(locks, line);) {
    // "2: -> FLOCK  ADVISORY  WRITE 370 fe:00:10969089 0 EOF"
    std::istringstream fields(line);
    std::string number, arrow, kind, advisory, mode, holder, device;
    fields >> number >> arrow >> kind >> advisory >> mode >> holder >> device;
    if (arrow == "->" && kind == "FLOCK" && holder == std::to_string(pid) &&
        device.size() > suffix.size() &&
        device.compare(device.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace testsupport
