// Sleeping. POSIX.
#include <chrono>
#include <thread>

#include "platform/process_info.h"

namespace platform {

void sleepForTimeInterval(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace platform
