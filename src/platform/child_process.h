// A child process with its two outputs captured. Interface is portable.
#pragma once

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
};

/// Runs `executable` with `arguments` (argument 0 excluded), no shell involved, with the
/// caller's environment and working folder, and waits for it with no time limit. Both outputs
/// are drained while it runs, so no amount of output can stall it.
ChildProcessResult runChildProcess(const std::string& executable,
                                   const std::vector<std::string>& arguments);

}  // namespace platform
