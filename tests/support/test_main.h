// The one main() of the test binaries (test_main.cpp): GoogleTest's, with every test ending what
// it started (process.h). A binary whose tests run inside a system root of their own asks for
// it once, at namespace scope in one of its files:
//   const testsupport::OwnProcessRoot kRoot("updater-unit", layOutTheRoot);
#pragma once

namespace testsupport {

/// Has main() enter a fresh process root named `prefix` (process_root.h) before anything else,
/// run `layOut` in it, and remove the root once the tests have run. An exception from `layOut`
/// is named on standard error and ends the binary with status 2, the root removed. One per
/// binary: it is made before main() runs, and does nothing else.
class OwnProcessRoot {
 public:
  explicit OwnProcessRoot(const char* prefix, void (*layOut)() = nullptr);
};

}  // namespace testsupport
