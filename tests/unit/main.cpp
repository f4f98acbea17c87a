// The unit-test binary runs inside a system root of its own: a fresh temporary folder named
// by UPDATER_SYSROOT before anything touches the platform layer, removed when the run ends.
#include <gtest/gtest.h>

#include "test_support.h"

int main(int argc, char** argv) {
  unit::createSystemRoot();
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  unit::removeSystemRoot();
  return status;
}
