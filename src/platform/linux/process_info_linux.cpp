// The running process on a Linux host: its arguments and its bundle, inside the system root.
#include "platform/process_info.h"

#include <fstream>
#include <iterator>

#include "platform/linux/host_linux.h"
#include "platform/linux/sysroot.h"

namespace platform {

std::vector<std::string> processArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    arguments.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  // Argument 0 is the executable's full path, as seen inside the system root.
  const auto self = sysroot::fromHost(linux_host::executableHostPath());
  if (self) {
    if (arguments.empty()) arguments.emplace_back();
    arguments[0] = *self;
  }
  return arguments;
}

std::string mainBundlePath() {
  const std::string host = linux_host::mainBundleHostPath();
  return sysroot::fromHost(host).value_or(host);
}

}  // namespace platform
