// Moving the monotonic clock of a program under test forward while it runs, so that a time
// limit of minutes can be passed without waiting for it: the program is started with the
// clock-shift library preloaded, which adds to each reading of CLOCK_MONOTONIC what a host
// file of the test's holds. Linux.
#pragma once

#include <chrono>
#include <filesystem>

#include "process.h"

namespace testsupport {

namespace fs = std::filesystem;

class ClockShift {
 public:
  /// Makes the host file `file`, holding no shift.
  explicit ClockShift(fs::path file);
  ClockShift(const ClockShift&) = delete;
  ClockShift& operator=(const ClockShift&) = delete;

  /// From the next reading on, the programs' clock is `shift` ahead of the real one.
  void set(std::chrono::nanoseconds shift) const;
  /// The variables that make a program started with them take the shift, its children too
  /// (LD_PRELOAD; in a sanitized build, the sanitizer told to let another library come first).
  Environment environment() const;

 private:
  fs::path file_;
};

}  // namespace testsupport
