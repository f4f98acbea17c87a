// Moving the monotonic clock of a program under test forward while it runs.
#include "clock_shift.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/posix/file_descriptor.h"

namespace testsupport {

ClockShift::ClockShift(fs::path file) : file_(std::move(file)) { set({}); }

void ClockShift::set(std::chrono::nanoseconds shift) const {
  // One aligned write of the whole word into the page the programs have mapped.
  const int64_t value = shift.count();
  const platform::posix::ScopedFd fd(::open(file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid() || ::pwrite(fd.get(), &value, sizeof value, 0) != sizeof value) {
    throw std::runtime_error("cannot write " + file_.string() + ": " + std::strerror(errno));
  }
}

Environment ClockShift::environment() const {
  return {{"LD_PRELOAD", CLOCK_SHIFT_LIBRARY},
          {"CLOCK_SHIFT_FILE", file_.string()},
          {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
}

}  // namespace testsupport
