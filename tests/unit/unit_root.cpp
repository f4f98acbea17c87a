// The unit-test binary runs inside a system root of its own: a fresh temporary folder named
// by UPDATER_SYSROOT before anything touches the platform layer, removed when the run ends
// (test_main.h), laid out here with what the tests expect there (unit_root.h).
#include "unit_root.h"

#include <cstdlib>
#include <filesystem>

#include "files.h"
#include "test_main.h"

namespace {

void layOutRoot() {
  namespace fs = std::filesystem;
  using testsupport::hostPath;
  ::setenv("UNIT_ENV_MARK", unit::kEnvMark, 1);
  for (const char* folder : {"/bin", "/tmp", "/Applications"})
    fs::create_directories(hostPath(folder));
  fs::create_directories(unit::probeRecordDir());
  ::setenv("PROBE_RECORD_DIR", unit::probeRecordDir().c_str(), 1);
  testsupport::copyFile(NOISY_CHILD_PATH, hostPath(unit::kNoisyChild));
  testsupport::copyFile(APP_PROBE_PATH, hostPath(unit::kAppProbe));
}

const testsupport::OwnProcessRoot kRoot("updater-unit", layOutRoot);

}  // namespace
