// The updater's console on a Linux host: the echo of the log on standard output and the
// window's progress indicator on standard error. When both streams are one terminal the bar
// stays on its last line and the lines of standard output are printed above it. Neither stream
// can hold up the run: what a stream nobody reads cannot take in time is dropped. Private to the
// Linux platform layer; platform::writeStandardOutputLine and waitForStandardOutput are defined
// here too.
#pragma once

#include <string>

namespace platform::linux_host::console {

/// The progress bar for `fraction` (0 to 1, clamped) on a terminal `columns` wide (0: unknown,
/// taken as 80): "[######      ]  50%", always shorter than `columns` so that it never wraps;
/// just the percentage where a bar would not fit, and nothing where even that would not.
std::string progressBar(double fraction, int columns);

/// Shows the progress indicator's `value` (from `minValue` to `maxValue`) on standard error:
/// as the bar when standard error is a terminal, otherwise as a line "progress N". Safe from
/// any thread; never waits on a destination that takes nothing.
void drawProgress(double value, double minValue, double maxValue);

/// Ends the process with `status` (0 to 255 to a parent) once what was written to standard
/// output and error has gone out, as platform::waitForStandardOutput says, the bar left on a line
/// of its own. No line is cut by it: a line another thread is writing meanwhile is written whole or
/// not at all.
[[noreturn]] void exitAfterOutput(int status);

}  // namespace platform::linux_host::console
