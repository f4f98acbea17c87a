// Bounded waits: polling a condition until a deadline, and a watchdog that ends a test binary
// whose wait stalled instead of letting it hang.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

/// Polls `condition` every few milliseconds, first at once; false when it still fails after
/// `timeout`.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

/// Aborts the whole test binary (ending its children and removing the root of the process, if
/// it has one) when this still lives after `limit`: a stalled call fails the run instead of
/// hanging it.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, std::string what);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex lock_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace testsupport
