// Bundles on a Linux host.
#include "platform/linux/host_linux.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <thread>

#include "platform/file_url.h"
#include "platform/linux/property_list_linux.h"

namespace platform::linux_host {
namespace {

std::string nameWithoutApp(const std::string& bundlePath) {
  std::string name = FileURL::fromPath(bundlePath).lastPathComponent();
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0)
    name.resize(name.size() - 4);
  return name;
}

/// The first of `keys` that the bundle's Info.plist holds as a string that is not empty. The
/// bundle is anyone's: what cannot be read (also through a link that leads out of the root, or
/// too large) holds nothing.
std::optional<std::string> infoString(const std::string& bundlePath,
                                      const std::initializer_list<const char*>& keys) {
  const auto info = PropertyList::load(bundlePath + "/Contents/Info.plist", "Info.plist");
  if (!info) return std::nullopt;
  for (const char* key : keys) {
    if (auto value = info.value().root()[key].string(); value && !value->empty()) return value;
  }
  return std::nullopt;
}

}  // namespace

std::string executableHostPath() {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::string();
  return std::string(buffer, static_cast<size_t>(n));
}

std::optional<std::string> bundleOfExecutable(const std::string& hostPath) {
  const auto macOS = FileURL::fromPath(hostPath).deletingLastPathComponent();
  const auto contents = macOS.deletingLastPathComponent();
  const auto bundle = contents.deletingLastPathComponent();
  const std::string name = bundle.lastPathComponent();
  if (macOS.lastPathComponent() != "MacOS" || contents.lastPathComponent() != "Contents" ||
      name.size() <= 4 || name.compare(name.size() - 4, 4, ".app") != 0) {
    return std::nullopt;
  }
  return bundle.path();
}

std::string mainBundleHostPath() {
  const std::string exe = executableHostPath();
  if (auto bundle = bundleOfExecutable(exe)) return *bundle;
  return FileURL::fromPath(exe).deletingLastPathComponent().path();
}

std::string bundleDisplayName(const std::string& bundlePath) {
  if (auto name = infoString(bundlePath, {"CFBundleDisplayName", "CFBundleName"})) return *name;
  return nameWithoutApp(bundlePath);
}

std::string bundleExecutable(const std::string& bundlePath) {
  std::optional<std::string> name = infoString(bundlePath, {"CFBundleExecutable"});
  // A file name in Contents/MacOS, never a path that leads out of the bundle.
  if (name && (name->find('/') != std::string::npos || *name == "." || *name == "..")) {
    name.reset();
  }
  return bundlePath + "/Contents/MacOS/" + name.value_or(nameWithoutApp(bundlePath));
}

unsigned usableProcessors() {
  cpu_set_t usable;
  return ::sched_getaffinity(0, sizeof usable, &usable) == 0
             ? static_cast<unsigned>(CPU_COUNT(&usable))
             : std::max(1u, std::thread::hardware_concurrency());
}

unsigned processorWorkers() { return std::clamp(usableProcessors(), 1u, kMaxWorkers); }

}  // namespace platform::linux_host
