// Programs run under strace, and what strace recorded read back as calls in order: the
// threads' lines put together again where strace split a call ("<unfinished ...>" /
// "<... resumed>"), arguments apart, descriptors' paths (-y) and strings read out.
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

/// One system call of a recording.
struct StraceCall {
  pid_t thread = -1;  ///< -1 when strace followed one thread only and printed no number
  std::string name;
  std::vector<std::string> arguments;  ///< each as strace printed it
  std::string result;                  ///< what follows "= ", "-1 ENOENT (...)" on failure
  /// Where the call began and where it ended among the recording's lines: a call that ended
  /// before another began came first. `ended` is npos for a call that never returned.
  size_t started = 0;
  size_t ended = 0;

  bool failed() const { return result.empty() || result[0] == '-' || result[0] == '?'; }
  /// The path of the descriptor that is argument `i` ("5</a/b>" gives "/a/b"), if it is one.
  std::optional<std::string> descriptorPath(size_t i) const;
  /// The string that is argument `i`, unescaped, if it is one.
  std::optional<std::string> string(size_t i) const;
  /// The item that arguments `i` (a folder's descriptor) and `i + 1` (a name in it) name: the
  /// name alone when it is absolute, the folder when it is empty.
  std::optional<std::string> pathAt(size_t i) const;
  /// The path of the descriptor the call returned, if it returned one.
  std::optional<std::string> resultPath() const;
};

/// strace's path when it is installed, else nothing.
std::optional<fs::path> findStrace();

/// Runs `argv` (argv[0] a host path) with `env` added to the tests' own environment under
/// `strace -f -y`, recording the system calls named in `calls` to `record` ("?name" for one a
/// processor may lack). strace ends with the status of the program it ran, or fails with a
/// message of its own when it cannot trace. Throws when strace cannot start.
RunResult runUnderStrace(const fs::path& strace, const std::vector<std::string>& calls,
                         const fs::path& record, const std::vector<std::string>& argv,
                         const Environment& env,
                         std::chrono::seconds limit = std::chrono::seconds(120));

/// The calls of a recording made with `strace -f -y`, in the order they began. Signals, exits
/// and lines that are not calls are left out.
std::vector<StraceCall> parseStrace(const std::string& recording);

}  // namespace testsupport
