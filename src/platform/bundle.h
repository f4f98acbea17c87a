// Application bundles: telling a whole one from anything else. Portable interface.
#pragma once

#include <string_view>

#include "platform/error.h"

namespace platform {

/// Checks that the item at `path` is a whole application bundle: a real folder (not a link)
/// holding Contents/Info.plist, a property list whose CFBundleExecutable names a file in
/// Contents/MacOS, and that file, regular and executable. Nothing on the way is followed when
/// it is a link. Fails with Errc::not_a_bundle saying what is missing, or with the error met
/// while reading.
Result<> checkApplicationBundle(std::string_view path);

}  // namespace platform
