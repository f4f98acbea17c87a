// main() of every test binary: GoogleTest's, and every test ends what it started (process.h);
// in a process root of the binary's own when it asks for one (test_main.h).
#include "test_main.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "process.h"
#include "process_root.h"

namespace testsupport {
namespace {

struct RootRequest {
  const char* prefix = nullptr;
  void (*layOut)() = nullptr;
};

/// Filled in before main() by the binary's OwnProcessRoot, if it has one.
RootRequest& rootRequest() {
  static RootRequest request;
  return request;
}

}  // namespace

OwnProcessRoot::OwnProcessRoot(const char* prefix, void (*layOut)()) {
  if (rootRequest().prefix) {
    (void)std::fprintf(stderr, "a test binary asks for two process roots\n");
    std::abort();
  }
  rootRequest() = {prefix, layOut};
}

}  // namespace testsupport

int main(int argc, char** argv) {
  const auto& root = testsupport::rootRequest();
  if (root.prefix) {
    // First of all: the platform layer reads UPDATER_SYSROOT once.
    testsupport::enterProcessRoot(root.prefix);
    try {
      if (root.layOut) root.layOut();
    } catch (const std::exception& e) {
      (void)std::fprintf(stderr, "cannot lay out the root: %s\n", e.what());
      testsupport::removeProcessRoot();
      return 2;
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  testsupport::endWhatEachTestLeaves();
  const int status = RUN_ALL_TESTS();
  if (root.prefix) testsupport::removeProcessRoot();
  return status;
}
