// Child processes of the tests, started without a shell: run to the end with a time limit and
// captured outputs, or started in the background and always reaped; and what ends whatever a
// test left running, whatever its outcome.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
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
  /// The largest resident set the process had (the larger of its own and that of the children
  /// it waited for), in KiB.
  long peakMemoryKiB = 0;

  /// The exit status; -1 when it was killed or ran out of time.
  int exitCode() const { return timedOut || signaled ? -1 : status; }
};

/// The environment of the tests' own process with `extra` added over it.
Environment environmentWith(const Environment& extra);

/// `env` as "KEY=value" strings, for an exec call.
std::vector<std::string> environmentStrings(const Environment& env);

/// Pointers to `strings` and a null one after them: an argv or envp for an exec call. They
/// point into `strings`, which must outlive them.
std::vector<char*> execPointers(std::vector<std::string>& strings);

/// Runs `argv` (argv[0] a host path) with `env` added to the tests' own environment, in
/// `workingFolder` (the tests' own when empty), with no standard input and no descriptor of the
/// tests' beyond the standard three but `passed`, which it gets as 3, 4, …; kills it after
/// `limit`. Throws when it cannot start.
RunResult runProcess(const std::vector<std::string>& argv, const Environment& env,
                     std::chrono::seconds limit = std::chrono::seconds(60),
                     const fs::path& workingFolder = {}, const std::vector<int>& passed = {});

/// Runs the tool at host path `tool` with `args` in the system root `root` (its UPDATER_SYSROOT)
/// and `workingFolder`, as runProcess does; a run that has not ended within a minute fails the
/// test.
RunResult runToolInRoot(const std::string& tool, const std::vector<std::string>& args,
                        const fs::path& root, const fs::path& workingFolder = {});

/// Which environment a started process gets.
enum class EnvironmentMode {
  kAddedToOurs,  ///< the tests' own, with the given variables added over it
  kExactly,      ///< the given variables alone
};

/// Where a started process's outputs go (empty: /dev/null), whether it leads a process group
/// of its own, and its environment.
struct SpawnOptions {
  fs::path outFile;
  fs::path errFile;
  bool ownProcessGroup = false;
  EnvironmentMode environment = EnvironmentMode::kAddedToOurs;
};

/// A child process of the test, killed (with its group when it leads one) and reaped when this
/// goes unless it was reaped before; a child that cannot be reaped fails the test.
class Child {
 public:
  /// Starts `argv` (argv[0] a host path) with standard input from /dev/null and no descriptor
  /// of the tests' beyond the standard three. Throws when it cannot start.
  Child(const std::vector<std::string>& argv, const Environment& env,
        const SpawnOptions& options = {});
  /// Takes charge of `pid`, a child of this process that something else started.
  static Child adopt(pid_t pid) { return Child(pid, false); }
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  /// Sends `signal` to the process alone, or to its whole group.
  void kill(int signal, bool wholeGroup = false);
  /// Waits up to `limit` for it to end: its raw wait status (-1 when something else reaped
  /// it), or nothing when it still runs or was reaped here before.
  std::optional<int> wait(std::chrono::milliseconds limit);
  /// Kills it as the destructor does and waits for it; true once it is gone.
  bool stop();

 private:
  Child(pid_t pid, bool ownGroup);

  pid_t pid_ = -1;
  bool ownGroup_ = false;
  bool reaped_ = false;
};

/// While this lives, reapAllChildren leaves the child `pid` alone: for a child that something
/// else waits for.
class WaitedFor {
 public:
  explicit WaitedFor(pid_t pid);
  ~WaitedFor();
  WaitedFor(const WaitedFor&) = delete;
  WaitedFor& operator=(const WaitedFor&) = delete;

 private:
  pid_t pid_;
};

/// Makes this process the reaper of its orphaned descendants, so that a test can wait for the
/// children a killed process left running. Throws when refused.
void becomeSubreaper();
/// Waits up to `limit` until this process has no child left but those a Child holds (or a run
/// of runProcess or the tracers waits for), reaping each; false when some still run. With this
/// process a subreaper, that includes what the programs it ran left running when they ended.
bool reapAllChildren(std::chrono::milliseconds limit);

/// Which children endAllChildren ends.
enum class ChildrenToEnd {
  kAll,
  kNotHeld,  ///< those no Child holds and nothing else waits for (see reapAllChildren)
};

/// Kills every child of this process with SIGKILL and reaps it, then those that this leaves to
/// it, until none is left (or a child cannot be reaped within a minute). Returns those that were
/// still running, each as "pid <pid>: <command line>".
std::vector<std::string> endAllChildren(ChildrenToEnd which = ChildrenToEnd::kAll);

/// Makes this test binary the subreaper of everything its tests start, and has every test end,
/// once it is over, whatever of that still runs (naming it on standard error), so that a test
/// that fails half-way leaves nothing running either. main() calls it after InitGoogleTest.
void endWhatEachTestLeaves();

/// A process that a program the test runs leaves running, and records (its number in decimal)
/// in the host file `record`: ended when this goes, whatever the outcome of the test, and
/// reaped, this process being the subreaper it goes to (becomeSubreaper).
class LeftRunning {
 public:
  explicit LeftRunning(fs::path record) : record_(std::move(record)) {}
  ~LeftRunning() { end(); }
  LeftRunning(const LeftRunning&) = delete;
  LeftRunning& operator=(const LeftRunning&) = delete;

  /// Whether it was recorded, is a child of this process now and has not ended.
  bool running() const;
  /// Ends it, if it was recorded, and reaps it when it is a child of this process.
  void end();

 private:
  std::optional<pid_t> recorded() const;

  fs::path record_;
  bool ended_ = false;
};

/// Kills every process running the program at host path `executable` (also when that file has
/// been replaced since it started) and waits up to `limit` for each to end; returns how many it
/// ended. Ended, a child of this process is still to be reaped.
int endProcessesRunning(const fs::path& executable,
                        std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace testsupport
