// What the unit tests' process root (unit_root.cpp, process_root.h) holds besides its folders:
// the helper programs the tests start, and what those report back through.
#pragma once

#include <string>

#include "process_root.h"

namespace unit {

/// In-root paths of the helper programs copied into the root.
inline constexpr const char* kNoisyChild = "/bin/noisy_child";
inline constexpr const char* kAppProbe = "/bin/app_probe";
/// Host folder where app_probe leaves its records (also in the environment as PROBE_RECORD_DIR).
inline std::string probeRecordDir() { return testsupport::hostPath("/tmp/probe-records"); }
/// The value of UNIT_ENV_MARK put in the environment as the root was laid out.
inline constexpr const char* kEnvMark = "mark from the unit tests";

}  // namespace unit
