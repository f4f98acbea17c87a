// Bounded waits.
#include "wait.h"

#include <cstdio>
#include <cstdlib>

#include "process.h"
#include "process_root.h"

namespace testsupport {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Watchdog::Watchdog(std::chrono::seconds limit, std::string what) {
  thread_ = std::thread([this, limit, what = std::move(what)] {
    std::unique_lock<std::mutex> guard(lock_);
    if (done_.wait_for(guard, limit, [this] { return finished_; })) return;
    (void)std::fprintf(stderr, "watchdog: \"%s\" did not end within %lld s; aborting\n",
                       what.c_str(), static_cast<long long>(limit.count()));
    (void)std::fflush(stderr);
    // Nothing the binary started may outlive it.
    endAllChildren();
    removeProcessRoot();
    std::abort();
  });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    finished_ = true;
  }
  done_.notify_all();
  thread_.join();
}

}  // namespace testsupport
