// The running process: its arguments, its bundle, its standard output, sleeping. Portable
// interface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

/// All command-line arguments, argument 0 (the executable's path) first, as they were at
/// launch.
std::vector<std::string> processArguments();

/// Absolute path of the running program's own bundle, fixed at launch: it does not follow the
/// bundle when the bundle is moved while the program runs.
std::string mainBundlePath();

/// Writes `text` and a line feed to standard output and flushes it. Safe from any thread.
void writeStandardOutputLine(std::string_view text);

/// Blocks the calling thread for `seconds`.
void sleepForTimeInterval(double seconds);

}  // namespace platform
