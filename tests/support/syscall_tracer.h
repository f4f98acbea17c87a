// A program run under a tracer of our own (ptrace) that sees the file-changing system calls of
// the program's threads, not those of the programs it starts, counted over the whole process
// in the order the tracer sees them; it can kill the program on entering the Nth of them,
// before that call has done anything.
//
// strace's fault injection cannot do this: it counts `when=N` per system call and per thread,
// so with worker threads no N names "the process's Nth file-changing call".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "process.h"

namespace testsupport {

namespace fs = std::filesystem;

/// A file-changing system call, as seen on entering it: a rename, a removal, a folder or link
/// made, a file opened to be created or cut short, a write at an offset, a flush, a truncation.
struct FileCall {
  pid_t thread = -1;
  std::string name;  ///< the system call's name, "renameat2"
  /// The host paths it works on: the items named (a rename's source, then its target), or what
  /// the descriptor it works on is open on.
  std::vector<fs::path> paths;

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
};

/// Runs `argv` (argv[0] a host path) with `env` added to the tests' own environment, standard
/// input on /dev/null, in a process group of its own, tracing its threads' file-changing calls.
/// The programs it starts run untraced; those of its group that end while it runs may be
/// reaped here. Throws when the program cannot start.
TracedRun traceFileCalls(const std::vector<std::string>& argv, const Environment& env,
                         const TraceOptions& options);

}  // namespace testsupport
