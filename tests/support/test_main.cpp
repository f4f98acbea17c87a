// main() of the test binaries that need nothing else: GoogleTest's, and every test ends what
// it started (process.h).
#include <gtest/gtest.h>

#include "process.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  testsupport::endWhatEachTestLeaves();
  return RUN_ALL_TESTS();
}
