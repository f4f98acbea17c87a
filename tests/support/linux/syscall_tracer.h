// A program run under a tracer of our own (ptrace) that sees the file-changing system calls of
// the program's threads, not those of the programs it starts, counted over the whole process
// in the order the tracer sees them; it can kill the program on entering the Nth of them,
// before that call has done anything, or hold the thread there while the test does something,
// so that what the test does lands at a known point of the run.
//
// strace's fault injection cannot do this: it counts `when=N` per system call and per thread,
// so with worker threads no N names "the process's Nth file-changing call".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "process.h"

namespace testsupport {

namespace fs = std::filesystem;

/// A file-changing system call, as seen on entering it: a rename, a removal, a folder or link
/// made, a file opened to be created or cut short, a write at an offset, a flush, a truncation,
/// a clone of a file's data.
struct FileCall {
  pid_t thread = -1;
  std::string name;  ///< the system call's name, "renameat2"
  /// The host paths it works on: the items named (a rename's source, then its target), or what
  /// the descriptor it works on is open on.
  std::vector<fs::path> paths;
  bool firstThread = false;  ///< made by the program's first thread, the one main() runs on
  /// For a sleep or a poll of `alsoStopAt`: the longest it asked to wait, as its arguments
  /// say; nothing when it set no limit, or a time to wake up at rather than a length.
  std::optional<std::chrono::nanoseconds> timeout;

  /// "renameat2 /Applications/A.app /Applications/B.app", with paths inside `root` shown as
  /// paths in it.
  std::string describe(const fs::path& root) const;
};

/// How a traced run ended.
struct TracedRun {
  /// Why the program could not be traced (ptrace refused); nothing else is set then.
  std::optional<std::string> refused;
  bool timedOut = false;
  /// Killed by the tracer on entering `calls.back()`, which did not run.
  bool killedAtCall = false;
  int waitStatus = 0;  ///< the program's raw wait status
  /// Every file-changing call its threads entered, in the order seen.
  std::vector<FileCall> calls;
};

struct TraceOptions {
  size_t killAt = 0;               ///< kill on entering this call (1 for the first); 0 never
  std::chrono::seconds limit{60};  ///< killed after this long, reported as timed out
  fs::path outFile;                ///< standard output (empty: /dev/null)
  fs::path errFile;                ///< standard error (empty: /dev/null)
  /// Called on entering each file-changing call and each call of `alsoStopAt`, before it has
  /// done anything, with the thread that makes it held there until this returns: what it does
  /// comes before that call and everything that thread does after it. The other threads run on
  /// until they too make a call the tracer stops at.
  std::function<void(const FileCall&)> atCall;
  /// Called on entering each file-changing call, after `atCall`: true holds the thread there,
  /// before the call has done anything, while the program's other threads run on (and may
  /// make calls `atCall` sees), until `released` returns true. One thread is held at a time.
  std::function<bool(const FileCall&)> holdAt;
  /// Asked every millisecond or so while a thread is held; the run's time limit still holds.
  std::function<bool()> released;
  /// Further calls, by name, at which `atCall` is called ("nanosleep", "clock_nanosleep",
  /// "poll", "ppoll"): reported with no paths (a poll with those of the descriptors it waits
  /// on), and neither counted nor recorded among the file-changing ones.
  std::vector<std::string> alsoStopAt;
  /// Called as each call of `alsoStopAt` returns, with the call as `atCall` saw it and what it
  /// returned (a negative errno value when it failed).
  std::function<void(const FileCall&, long)> atReturn;
};

/// Runs `argv` (argv[0] a host path) with `env` added to the tests' own environment, standard
/// input on /dev/null, in a process group of its own, tracing its threads' file-changing calls;
/// in a sanitized build, without leak detection, which cannot work under a tracer.
/// The programs it starts run untraced; those of its group that end while it runs may be
/// reaped here. Throws when the program cannot start.
TracedRun traceFileCalls(const std::vector<std::string>& argv, const Environment& env,
                         const TraceOptions& options);

/// A run held at its pauses: how it ended, as runProcess tells it, or why it could not be
/// traced (nothing else is set then).
struct PausedRun {
  std::optional<std::string> refused;
  RunResult run;
  /// What each pause returned, in order: 0 for a sleep; for a wait on processes, how many of
  /// them had ended (0 when its time ran out).
  std::vector<long> pauseResults;
  /// The longest each pause asked to wait, in order (see FileCall::timeout).
  std::vector<std::optional<std::chrono::nanoseconds>> pauseTimeouts;
};

/// Runs `argv` as runProcess does, under the tracer: when the program's first thread enters
/// its Nth pause (a sleep, or a poll on process descriptors alone, which a wait for processes
/// to end is), `atPause(N)` is called (N from 1), the thread held until it returns; so what it
/// does comes before the end of that pause.
PausedRun runHeldAtPauses(const std::vector<std::string>& argv, const Environment& env,
                          const std::function<void(int)>& atPause,
                          std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace testsupport
