// The parts of a traced run of the updater: its main thread's calls read from an strace log,
// and the run split at the calls and records that bound each part.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

/// One system call of the updater's main thread, or its end (call "+++"), from an strace log
/// made with -f -ttt -T.
struct TracedCall {
  double start = 0, end = 0;
  std::string call, text;
  long result = -1;
};

/// The main thread's calls of a trace whose first line is the updater's execve. Every
/// process and thread is traced with a seccomp filter, so that only the listed calls stop;
/// set_robust_list and rseq must be among them: strace lets a new thread run free only after
/// its first stop, and stops a thread that never had one at each of its calls, which makes
/// the copy's workers several times slower.
std::vector<TracedCall> readTrace(const std::string& path);

/// When the tool's stand-in saw each verb start and end, CLOCK_MONOTONIC.
struct ToolSpans {
  double attachStart = -1, attachEnd = -1, detachStart = -1, detachEnd = -1;
};

/// The parts of a run up to the relaunched application's start, and then to the run's end,
/// on the trace's clock: `offset` turns the monotonic times of the tool's stand-in and of the
/// application (`appStart`) into it. Boundaries: the tool's starts and ends, the renames, the
/// starts of the worker threads of the copy, of the check and of the flush, the start of the
/// thread that opens the application, and the application's own record. The flushes are not
/// traced: a stop at each of a flush of every file would slow it down several times.
struct Span {
  std::string key;   ///< a short name: start, attach, aside, requirement, copy, check, flush,
                     ///< walks (those four together), rename, detach, log, open; then total
                     ///< (the time to relaunch) and removal (from there to the run's end)
  std::string name;  ///< what it is, for the table
  double seconds = 0;
};

std::optional<std::vector<Span>> spansOf(const std::vector<TracedCall>& calls,
                                         const ToolSpans& tool, double offset, double appStart,
                                         std::string& problem);

}  // namespace bench
