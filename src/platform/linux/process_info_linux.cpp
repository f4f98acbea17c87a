// The running process on a Linux host: its arguments and its bundle, inside the system root.
#include "platform/process_info.h"

#include <fstream>
#include <iterator>

#include "platform/linux/host_linux.h"
#include "platform/linux/sysroot_linux.h"

namespace platform {

namespace {

std::vector<std::string> readArguments() {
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
  const auto self = linux_host::sysroot::fromHost(linux_host::executableHostPath());
  if (self) {
    if (arguments.empty()) arguments.emplace_back();
    arguments[0] = *self;
  }
  return arguments;
}

std::string findMainBundle() {
  const std::string host = linux_host::mainBundleHostPath();
  return linux_host::sysroot::fromHost(host).value_or(host);
}

}  // namespace

// Both are read once, the first time (the frame asks at launch): the executable's link in
// /proc follows the bundle when it moves, and an updater inside the application it updates
// must keep the paths it was started with.
std::vector<std::string> processArguments() {
  static const std::vector<std::string> arguments = readArguments();
  return arguments;
}

std::string mainBundlePath() {
  static const std::string path = findMainBundle();
  return path;
}

}  // namespace platform
