// Private helpers of the Linux platform layer: the running program and its bundle, what a
// bundle's information property list says, and the processors it may use.
#pragma once

#include <optional>
#include <string>

namespace platform::linux_host {

/// Host path of the running executable.
std::string executableHostPath();

/// Host path of the running program's bundle: "X.app" when the executable lies in
/// "X.app/Contents/MacOS", else the executable's own folder.
std::string mainBundleHostPath();

/// The bundle ("*.app") whose Contents/MacOS folder holds the executable at `hostPath`.
std::optional<std::string> bundleOfExecutable(const std::string& hostPath);

/// The display name of the bundle at the absolute `bundlePath` inside the root:
/// CFBundleDisplayName, else CFBundleName, else its folder name without ".app" (also when
/// Info.plist cannot be read). Info.plist is read as PropertyList::load reads: inside the root,
/// within its size limit.
std::string bundleDisplayName(const std::string& bundlePath);

/// The path of a bundle's executable, inside the root like `bundlePath`:
/// Contents/MacOS/<CFBundleExecutable>, else (also when CFBundleExecutable is a path rather
/// than a name, or Info.plist cannot be read) the bundle's name without ".app". Info.plist is
/// read as PropertyList::load reads: inside the root, within its size limit.
std::string bundleExecutable(const std::string& bundlePath);

/// How many processors this process may run on.
unsigned usableProcessors();

}  // namespace platform::linux_host
