// Running commands as an ordinary user (nobody) with util-linux's setpriv, for the tests of
// what the updater and its lock do between accounts. Linux.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace testsupport {

/// The account the commands run as.
inline constexpr uid_t kNobody = 65534;

/// `argv` as a command that runs it as nobody: user and group 65534, no other groups.
std::vector<std::string> asNobody(const std::vector<std::string>& argv);

/// Why commands cannot be run as nobody here (this process is not root, or setpriv is refused),
/// or nothing: for a test to skip, saying why.
std::optional<std::string> cannotRunAsNobody();

}  // namespace testsupport
