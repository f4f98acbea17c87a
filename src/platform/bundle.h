// Application bundles: telling a whole one from anything else. Portable interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

/// Checks that the item at `path` is a whole application bundle: a real folder (not a link)
/// holding Contents/Info.plist, a property list whose CFBundleExecutable names a file in
/// Contents/MacOS, and that file, regular and executable. Nothing on the way is followed when
/// it is a link. Fails with Errc::not_a_bundle saying what is missing, or with the error met
/// while reading.
Result<> checkApplicationBundle(std::string_view path);

/// How a bundle's path is taken when it is itself a symbolic link.
enum class LinkAtPath {
  kRefuse,       ///< a new version's: a link is refused, never followed
  kReadThrough,  ///< an installed version's: read through to what it leads to (inside the
                 ///< system root on Linux), as an administrator may link the application in
};

/// The version of the bundle at `path`: the CFBundleVersion string of its Contents/Info.plist.
/// Nothing when the bundle certainly has none: no Contents folder, no Info.plist in it, or no
/// such key (an empty string counts as none). Fails when it cannot tell: the bundle or its
/// Info.plist cannot be opened or read (a link inside the bundle, no permission, a file too
/// large), the file is no property list, or the value is not a string. Nothing inside the
/// bundle is followed when it is a link.
Result<std::optional<std::string>> bundleVersion(std::string_view path, LinkAtPath link);

}  // namespace platform
