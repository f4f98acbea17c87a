// Settings that tests give the platform layer through the environment, so that what takes
// minutes or seconds for real can be shown quickly. POSIX: any Unix, macOS included.
#pragma once

#include <optional>

namespace platform::posix {

/// The number of seconds the environment variable `name` holds: a decimal number above 0 and
/// below a million, and nothing else. Nothing when it is unset, empty or anything else.
std::optional<double> secondsSetting(const char* name);

}  // namespace platform::posix
