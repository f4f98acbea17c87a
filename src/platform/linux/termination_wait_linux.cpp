// Waiting for running applications to end, on a Linux host: a pidfd per process, which becomes
// readable once that process has ended. UPDATER_POLL_INTERVAL (seconds) can shorten the wait,
// for tests.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <vector>

#include "platform/posix/file_descriptor.h"
#include "platform/posix/test_setting.h"
#include "platform/process_info.h"
#include "platform/workspace.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

/// A descriptor that becomes readable once process `pid` has ended; -1 with errno set when
/// there is none to be had: ESRCH when it is gone already, ENOSYS before Linux 5.3. Called
/// through syscall(): glibc wraps it only from 2.36 on.
int openProcess(int pid) {
  if (pid <= 0) {
    errno = ESRCH;
    return -1;
  }
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

void sleepUntil(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left > Clock::duration::zero()) {
    sleepForTimeInterval(std::chrono::duration<double>(left).count());
  }
}

}  // namespace

TerminationWait Workspace::waitForTermination(const std::vector<int>& processIdentifiers,
                                              double seconds) const {
  if (const auto shorter = posix::secondsSetting("UPDATER_POLL_INTERVAL")) {
    seconds = std::min(seconds, *shorter);
  }
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(seconds));
  std::vector<posix::ScopedFd> held;
  std::vector<pollfd> watched;
  held.reserve(processIdentifiers.size());
  watched.reserve(processIdentifiers.size());
  for (const int pid : processIdentifiers) {
    posix::ScopedFd fd(openProcess(pid));
    if (!fd.valid()) {
      // Whether it has ended cannot be seen, so nothing could cut the wait short.
      sleepUntil(deadline);
      return TerminationWait::kNotWatched;
    }
    watched.push_back({fd.get(), POLLIN, 0});
    held.push_back(std::move(fd));
  }
  size_t running = watched.size();
  while (running > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    if (left.count() <= 0) return TerminationWait::kIntervalOver;
    constexpr long kPerSecond = 1'000'000'000;
    const timespec timeout{static_cast<time_t>(left.count() / kPerSecond),
                           static_cast<long>(left.count() % kPerSecond)};
    const int ready = ::ppoll(watched.data(), watched.size(), &timeout, nullptr);
    if (ready < 0) {
      // After a signal the time left is worked out again: no retry helper, which would wait
      // the whole of the old timeout once more.
      if (errno == EINTR) continue;
      sleepUntil(deadline);
      return TerminationWait::kNotWatched;
    }
    // An ended process is left out of the next poll (a negative descriptor is skipped), so
    // that the wait goes on for the others.
    for (auto& entry : watched) {
      if (entry.fd >= 0 && entry.revents != 0) {
        entry.fd = -1;
        --running;
      }
    }
  }
  return TerminationWait::kTerminated;
}

}  // namespace platform
