// A child process with its two outputs captured. Interface is portable.
//
// Where the meaning differs from the platform's task class: the child starts with standard
// input on the null device, no other descriptor of ours, every signal at its default
// disposition and none blocked, in a process group of its own; and the wait has a time limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

/// How a child process ended, with everything it printed.
struct ChildProcessResult {
  enum class Outcome {
    kCouldNotStart,  ///< `startError` says why
    kExited,         ///< `code` is its exit status
    kSignaled,       ///< `code` is the signal that ended it
  };
  Outcome outcome = Outcome::kCouldNotStart;
  int code = 0;
  std::optional<Error> startError;
  std::string standardOutput;  ///< raw bytes
  std::string standardError;   ///< raw bytes
  bool timedOut = false;       ///< it was still running at the time limit and was ended
};

/// Runs `executable` with `arguments` (argument 0 excluded), no shell involved, with the
/// caller's environment and working folder, and waits for it. Both outputs are drained while
/// it runs, so no amount of output can stall it; once it has ended, what it started and left
/// holding its outputs open keeps the wait no more than a second or so. A child still running
/// after `timeLimit` is ended with SIGKILL, with what it started (its process group), and
/// reported as ended by that signal.
ChildProcessResult runChildProcess(const std::string& executable,
                                   const std::vector<std::string>& arguments,
                                   std::chrono::milliseconds timeLimit);

}  // namespace platform
