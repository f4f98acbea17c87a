// The system root: the host folder that stands for "/" of the file system the updater sees.
// Interface is portable; only the host implementation maps anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::sysroot {

/// The root folder on the host, canonical, from UPDATER_SYSROOT ("/" when unset or empty).
/// Fails when it does not name an existing folder.
Result<std::string> hostRoot();

/// The host path of `path`. An absolute path is taken inside the root after its "." and ".."
/// components are folded, so it cannot climb above the root; a relative path is returned as
/// it is (it is relative to the working folder).
std::string toHost(std::string_view path);

/// The path inside the root of an absolute host path, or nothing when it lies outside.
std::optional<std::string> fromHost(std::string_view hostPath);

}  // namespace platform::sysroot
