// The system root of the test process itself: a temporary folder that UPDATER_SYSROOT names for
// the whole run, so that the platform layer called in-process maps every path into it.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

/// Makes a fresh temporary folder named `prefix`-XXXXXX the root and names it in
/// UPDATER_SYSROOT. Called first in main() (test_main.h says when): the platform layer reads
/// the variable once. Exits the process with status 2 when the folder cannot be made.
void enterProcessRoot(const std::string& prefix);
/// Removes the root with all it holds; nothing when there is none.
void removeProcessRoot();

/// The host folder of the root (canonical, no trailing separator); empty before
/// enterProcessRoot.
const std::string& processRoot();
/// The host path of the absolute path `inRoot` inside the root.
std::string hostPath(std::string_view inRoot);

}  // namespace testsupport
