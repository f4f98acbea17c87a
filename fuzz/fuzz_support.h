// What the fuzz targets share: a folder for their work files, and the check that ends a run
// when a reader breaks one of its promises.
#pragma once

#include <linux/magic.h>
#include <signal.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace fuzz {

/// Ends the run, saying which promise was broken; libFuzzer keeps the input.
inline void check(bool ok, const char* what) {
  if (!ok) {
    (void)std::fprintf(stderr, "broken promise: %s\n", what);
    std::abort();
  }
}

inline bool isMemoryFolder(const std::filesystem::path& folder) {
  struct statfs fs {};
  return ::statfs(folder.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC &&
         ::access(folder.c_str(), W_OK | X_OK) == 0;
}

/// Removes `folder` and all it holds, folders a target closed up opened again first.
inline void removeWorkFolder(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(folder, ignored);
       !ignored && it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (fs::is_directory(it->symlink_status(ignored))) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(folder, ignored);
}

/// Makes a new folder for a target's files, `name`, the process's id and a unique suffix: in
/// memory (the temporary folder when it is a tmpfs, else /dev/shm) so that no input waits on a
/// disk, or in the temporary folder when the machine has no tmpfs to use. Removed when the
/// process exits; what a run that crashed left there (its process gone) goes when the next
/// one starts, as a crash skips that.
inline std::filesystem::path makeWorkFolder(const std::string& name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path where = fs::temp_directory_path(ec);
  if (ec) where = "/tmp";
  if (!isMemoryFolder(where) && isMemoryFolder("/dev/shm")) where = "/dev/shm";
  const std::string prefix = name + "-";
  for (const auto& entry : fs::directory_iterator(where, ec)) {
    const std::string left = entry.path().filename().string();
    if (!left.starts_with(prefix)) continue;
    const long pid = std::strtol(left.c_str() + prefix.size(), nullptr, 10);
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      removeWorkFolder(entry.path());
    }
  }
  std::string pattern = (where / (prefix + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) {
    (void)std::fprintf(stderr, "cannot make a folder in %s\n", where.c_str());
    std::abort();
  }
  static fs::path made;
  made = fs::canonical(pattern);
  if (std::atexit([] { removeWorkFolder(made); }) != 0) std::abort();
  return made;
}

}  // namespace fuzz
