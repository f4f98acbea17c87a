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

/// Writes `text` and a line feed to standard output, whole and in order with the lines before,
/// before the process ends. Safe from any thread. Never holds the caller up for long: when
/// nobody reads standard output, what it cannot take in time is dropped.
void writeStandardOutputLine(std::string_view text);

/// Waits until every line writeStandardOutputLine took so far has gone out, or until standard
/// output has taken nothing for a second and a half. Returns whether all went out.
bool waitForStandardOutput();

/// Blocks the calling thread for `seconds`.
void sleepForTimeInterval(double seconds);

}  // namespace platform
