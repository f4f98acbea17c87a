// The running process's standard output and sleeping. POSIX.
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "platform/posix/file_descriptor.h"
#include "platform/posix/standard_output.h"
#include "platform/process_info.h"

namespace platform {
namespace {

std::mutex& standardOutputLock() {
  static std::mutex* const lock = new std::mutex();
  return *lock;
}

}  // namespace

void writeStandardOutputLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::lock_guard<std::mutex> guard(standardOutputLock());
  (void)posix::writeAll(STDOUT_FILENO, line);  // a closed or full output must not stop the run
}

void sleepForTimeInterval(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

namespace posix {

void exitAfterOutput(int status) {
  // Holding the lock keeps a line another thread is writing whole; _exit then skips the
  // static destructors that other threads may still be using.
  standardOutputLock().lock();
  _exit(status & 0xff);
}

}  // namespace posix
}  // namespace platform
