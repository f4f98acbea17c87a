// The desktop's running applications and opening an application. Portable interface.
//
// Where the meaning differs from the platform's workspace: openApplication always starts a new
// process of the bundle's executable (it never brings an instance already running to the
// front), with the given launch arguments, detached from the caller, with every signal at its
// default and none blocked; its completion reports only whether the start succeeded.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file_url.h"

namespace platform {

/// One running application as a snapshot saw it.
struct RunningApplication {
  int processIdentifier = 0;
  std::optional<std::string> localizedName;  ///< its display name, when it has one
};

/// How an application is to be opened.
struct OpenConfiguration {
  std::vector<std::string> arguments;  ///< launch arguments, argument 0 excluded
};

/// How a wait for processes to end came to its end.
enum class TerminationWait {
  kTerminated,    ///< every one of them had ended
  kIntervalOver,  ///< the interval ran out with one at least still running
  /// One could not be watched (already gone, not ours to watch, the system cannot): the whole
  /// interval was waited.
  kNotWatched,
};

/// Called exactly once when an open request has completed, possibly on another thread.
using OpenCompletion = std::function<void(std::optional<RunningApplication>, std::optional<Error>)>;

class Workspace {
 public:
  /// A fresh snapshot of the running applications, in a stable order.
  std::vector<RunningApplication> runningApplications() const;

  /// Blocks until every process in `processIdentifiers` has ended or `seconds` have passed,
  /// whichever comes first, and says which it was. Nothing to wait for is kTerminated at once.
  /// UPDATER_POLL_INTERVAL in the environment (seconds, a decimal number) makes `seconds`
  /// shorter when it is less, never longer: for tests, which need not wait the interval out.
  TerminationWait waitForTermination(const std::vector<int>& processIdentifiers,
                                     double seconds) const;

  /// Asks for the application bundle at `url` to be opened; returns at once.
  void openApplication(const FileURL& url, const OpenConfiguration& configuration,
                       OpenCompletion completion) const;
};

}  // namespace platform
