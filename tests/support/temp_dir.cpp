// Temporary folders that go away with everything in them.
#include "temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>

#include "platform/linux/tree_remove_linux.h"
#include "process_root.h"

namespace testsupport {
namespace {

/// Removes a tree even when some of its folders are read-only (made by tests as a user other
/// than root), never following links, at any depth; tries again for a while when something (a
/// relaunched application, say) still writes into it.
void removeTree(const fs::path& path) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::error_code statusEc;
    if (!fs::exists(fs::symlink_status(path, statusEc))) return;
    (void)platform::linux_host::removeTree(path.string(),
                                           platform::linux_host::TreeRemoveMode::kOpenUpFolders);
    if (!fs::exists(fs::symlink_status(path, statusEc))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

fs::path madeHostFolder(std::string_view parentInRoot) {
  fs::path folder = hostPath(parentInRoot);
  fs::create_directories(folder);
  return folder;
}

}  // namespace

TempDir::TempDir(const fs::path& parent, const std::string& prefix) {
  std::string pattern = (parent / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) {
    throw std::runtime_error("mkdtemp in " + parent.string() + ": " + std::strerror(errno));
  }
  path_ = fs::canonical(pattern);
}

TempDir::~TempDir() { removeTree(path_); }

RootTempDir::RootTempDir(std::string_view parentInRoot)
    : dir_(madeHostFolder(parentInRoot), "unit"),
      path_(dir_.path().string().substr(processRoot().size())) {}

std::string RootTempDir::host() const { return hostPath(path_); }
std::string RootTempDir::host(std::string_view relative) const { return hostPath(path(relative)); }

}  // namespace testsupport
