// Running a child process with its two outputs captured. POSIX; the platform's own file maps
// the path it is given to the file to run.
#pragma once

#include <signal.h>
#include <spawn.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace platform::posix {

/// Runs the file at `file` with argument 0 `shownPath` and then `arguments`, as
/// platform::runChildProcess describes; errors name `shownPath`.
ChildProcessResult runChildProcessAt(const std::string& file, const std::string& shownPath,
                                     const std::vector<std::string>& arguments,
                                     std::chrono::milliseconds timeLimit);

/// Every signal there is, the C library's own internal ones included (which sigfillset leaves
/// out, and which a spawn would otherwise leave ignored in the child). Implemented per platform.
void fillWithEverySignal(sigset_t& set);

/// Spawn attributes that give a child the state a freshly started program has, whatever the
/// caller ignores or blocks: every signal at its default disposition, an empty signal mask;
/// plus `flags` (POSIX_SPAWN_SETSID, POSIX_SPAWN_SETPGROUP, ...). Destroyed with the object.
class PristineSpawnAttributes {
 public:
  explicit PristineSpawnAttributes(short flags = 0);
  ~PristineSpawnAttributes();
  PristineSpawnAttributes(const PristineSpawnAttributes&) = delete;
  PristineSpawnAttributes& operator=(const PristineSpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

}  // namespace platform::posix
