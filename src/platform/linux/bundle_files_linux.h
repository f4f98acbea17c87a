// What signing a bundle and checking its signature share of it on a Linux host: opening the
// bundle's folder, its identifier, and how messages name an item's kind and mode. Private to the
// Linux platform layer and its tools.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/linux/code_resources_linux.h"
#include "platform/posix/file_descriptor.h"

namespace platform::linux_host {

/// The folder of the bundle at `bundlePath`, opened without following a link at its end (links
/// on the way to it are followed, inside the root for an absolute path). Fails with ENOTDIR when it
/// is a link or anything but a folder, the message saying which, or with the OS error of the open.
Result<posix::ScopedFd> openBundle(std::string_view bundlePath);

/// The CFBundleIdentifier that the data of an Info.plist holds; empty when there is no data,
/// when it is no property list, or when it has no such string.
std::string bundleIdentifier(const std::optional<std::string>& infoPlist);

/// How messages name the kind of an item of file type `mode` ("a folder", "a file", "a link",
/// "a named pipe", "a socket", "a device"), or of an item a signature records.
const char* describeKind(mode_t mode);
const char* describeKind(ItemKind kind);

/// How messages write the permission bits of `mode` ("0755").
std::string describeMode(uint32_t mode);

}  // namespace platform::linux_host
