// Running child processes from the tests without a shell: to the end with a time limit and
// captured outputs, or in the background, killed when the test lets go of them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

using Environment = std::map<std::string, std::string>;

/// How a process run by the tests ended, and what it printed.
struct RunResult {
  bool timedOut = false;
  bool signaled = false;
  int status = -1;  ///< exit status, or the signal when `signaled`
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};

  /// The exit status; -1 when it was killed or ran out of time.
  int exitCode() const { return timedOut || signaled ? -1 : status; }
};

/// Runs `argv` (argv[0] a host path) with `env` added to the tests' own environment, in
/// `workingFolder` (the tests' own when empty), with no standard input; kills it after `limit`.
RunResult runProcess(const std::vector<std::string>& argv, const Environment& env,
                     std::chrono::seconds limit = std::chrono::seconds(60),
                     const fs::path& workingFolder = {});

/// Where a started process's outputs go (empty: /dev/null) and whether it leads a process
/// group of its own.
struct SpawnOptions {
  fs::path outFile;
  fs::path errFile;
  bool ownProcessGroup = false;
};

/// Starts `argv` (argv[0] a host path) with exactly the environment `env`, standard input from
/// /dev/null. Throws when it cannot start.
pid_t spawnProcess(const std::vector<std::string>& argv, const Environment& env,
                   const SpawnOptions& options = {});

/// A started process (`env` added to the tests' own) that is killed, with its group when it
/// has one, if still running when this goes away.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const Environment& env,
        const SpawnOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int pid() const { return pid_; }
  /// Sends `signal` to the process alone, or to its whole group.
  void kill(int signal, bool wholeGroup = false);
  /// Waits up to `limit` for it to end: its raw wait status, or nothing when still running.
  std::optional<int> wait(std::chrono::milliseconds limit);

 private:
  int pid_ = -1;
  bool ownGroup_ = false;
  bool reaped_ = false;
};

}  // namespace testsupport
