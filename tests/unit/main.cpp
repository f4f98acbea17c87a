// The unit-test binary runs inside a system root of its own: a fresh temporary folder named
// by UPDATER_SYSROOT before anything touches the platform layer, removed when the run ends.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "files.h"
#include "process.h"
#include "unit_root.h"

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

}  // namespace

int main(int argc, char** argv) {
  testsupport::enterProcessRoot("updater-unit");
  try {
    layOutRoot();
  } catch (const std::exception& e) {
    (void)std::fprintf(stderr, "cannot lay out the root: %s\n", e.what());
    testsupport::removeProcessRoot();
    return 2;
  }
  ::testing::InitGoogleTest(&argc, argv);
  testsupport::endWhatEachTestLeaves();
  const int status = RUN_ALL_TESTS();
  testsupport::removeProcessRoot();
  return status;
}
