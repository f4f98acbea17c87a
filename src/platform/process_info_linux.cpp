// The running process on a Linux host.
#include "platform/process_info.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "platform/host_linux.h"
#include "platform/sysroot.h"

namespace platform {
namespace {

std::mutex& standardOutputLock() {
  static std::mutex* const lock = new std::mutex();
  return *lock;
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed or full output must not stop the run
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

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

void writeStandardOutputLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::lock_guard<std::mutex> guard(standardOutputLock());
  writeAll(STDOUT_FILENO, line);
}

void sleepForTimeInterval(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace platform

namespace platform::linux_host {

void exitAfterOutput(int status) {
  // Holding the lock keeps a line another thread is writing whole; _exit then skips the
  // static destructors that other threads may still be using.
  standardOutputLock().lock();
  _exit(status & 0xff);
}

}  // namespace platform::linux_host
