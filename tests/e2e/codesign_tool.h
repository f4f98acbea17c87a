// The codesign tool as the end-to-end suites run it: on host paths (the system root is "/").
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"

namespace e2e {

/// Runs the codesign tool with `arguments`; fails the test when it does not succeed.
inline void codesign(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{CODESIGN_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const testsupport::RunResult run = testsupport::runProcess(argv, {{"UPDATER_SYSROOT", "/"}});
  ASSERT_EQ(run.exitCode(), 0) << "codesign failed: " << run.err;
}

}  // namespace e2e
