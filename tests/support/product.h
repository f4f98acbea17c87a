// The names every suite meets: the application the updater updates, as the updater knows it
// (the installed paths are the system root's, system_root.h), and the update the tests give it:
// a disk image whose volume the updater finds by a name made from the image's. A name is a
// name, a path a path: kVolumeName is never where the volume is mounted, kVolumePath is.
#pragma once

#include <string>

#include "updater/log_texts.h"

namespace testsupport {

/// The application's display name.
inline constexpr const char* kAppName = "OrbisaMessenger";
/// The update's disk image, as the Download folder holds it.
inline constexpr const char* kImageName = "OrbisaMessenger-5.2.dmg";
/// The name of the image's volume: the image's name without ".dmg", each '-' a space.
inline constexpr const char* kVolumeName = "OrbisaMessenger 5.2";
/// Where the image's volume is mounted.
inline constexpr const char* kVolumePath = "/Volumes/OrbisaMessenger 5.2";
/// The new bundle on that volume.
inline constexpr const char* kVolumeAppPath = "/Volumes/OrbisaMessenger 5.2/OrbisaMessenger.app";

/// The lines of the wait for the application: still running at a poll, or gone.
inline const std::string kAppIsRunning = std::string(kAppName) + logtext::kIsRunning;
inline const std::string kAppIsTerminated = std::string(kAppName) + logtext::kIsTerminated;

}  // namespace testsupport
