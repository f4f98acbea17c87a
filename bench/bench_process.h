// Running a command for the benchmark: its wall time, its peak memory, its output lines with the
// moment each arrived.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bench {

struct TimedLine {
  double at = 0;  ///< seconds since the command was started
  std::string text;
};

struct CommandResult {
  double seconds = 0;    ///< from the command's start to its end, as the starter saw them
  long maxRssKiB = 0;    ///< the command's and its waited-for children's peak (wait4)
  double startedAt = 0;  ///< when the command was started, CLOCK_MONOTONIC seconds
  long ownPeakKiB = 0;   ///< the command's own VmHWM, sampled at each output line and
                         ///< every 5 ms: what its last 5 ms add can be missed
  int status = -1;       ///< exit status, or 128 + signal
  /// Bytes the command and every process it waited for caused to be written (write_bytes of
  /// /proc/PID/io, which a parent gains from each child it reaps), and those of them dropped
  /// unwritten (cancelled_write_bytes: a file removed before its data went to the disk).
  uint64_t writtenBytes = 0, cancelledBytes = 0;
  std::vector<TimedLine> lines;  ///< standard output
  std::string errors;            ///< standard error
};

/// Names the starter program (bench_launch) that every command is run through.
void useLauncher(const std::string& path);

/// Runs `argv` (argv[0] a path) with the environment plus `env`, and waits for it.
CommandResult runCommand(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {});

/// Runs `argv` and throws std::runtime_error with its standard error when it fails.
CommandResult runChecked(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {});

/// A bounded crowd of idle processes, ended when this goes away (or when we die).
class Sleepers {
 public:
  explicit Sleepers(int count);
  ~Sleepers();
  Sleepers(const Sleepers&) = delete;
  Sleepers& operator=(const Sleepers&) = delete;
  int count() const { return static_cast<int>(pids_.size()); }

 private:
  std::vector<int> pids_;
};

}  // namespace bench
