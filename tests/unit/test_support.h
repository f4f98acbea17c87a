// Shared pieces of the unit tests: the system root the test binary runs in, temporary
// folders inside it, bounded waits, and child processes that are always reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace unit {

/// The host folder that main() made the system root (canonical, no trailing separator).
const std::string& hostRoot();

/// Made by main() before any test runs, removed when the binary ends.
void createSystemRoot();
void removeSystemRoot();

/// The host path of an absolute path inside the root.
std::string hostPath(std::string_view inRoot);

/// In-root paths of the helper programs main() copied into the root.
inline constexpr const char* kNoisyChild = "/bin/noisy_child";
inline constexpr const char* kAppProbe = "/bin/app_probe";
/// Host folder where app_probe leaves its records (also in the environment as PROBE_RECORD_DIR).
std::string probeRecordDir();
/// The value of UNIT_ENV_MARK that main() put in the environment.
inline constexpr const char* kEnvMark = "mark from the unit tests";

/// Writes a file with exactly `mode`, whatever the umask (tests start some of these files).
void writeHostFile(const std::string& host, std::string_view bytes, unsigned mode = 0644);
void copyHostFile(const std::string& from, const std::string& to, unsigned mode = 0755);

/// A fresh folder inside the root, removed with everything in it when this goes.
class TempDir {
 public:
  /// Made inside `parentInRoot`, which is created when missing.
  explicit TempDir(std::string_view parentInRoot = "/tmp");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  /// The folder's path inside the root, or that of `relative` in it.
  const std::string& path() const { return path_; }
  std::string path(std::string_view relative) const { return path_ + "/" + std::string(relative); }
  /// The same on the host.
  std::string host() const { return hostPath(path_); }
  std::string host(std::string_view relative) const { return hostPath(path(relative)); }

 private:
  testsupport::TempDir dir_;
  std::string path_;
};

/// Polls `condition` every few milliseconds; false when it still fails after `timeout`.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

/// Aborts the whole test binary when it still lives after `limit`: a stalled wait fails the
/// run instead of hanging it.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, std::string what);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex lock_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

/// A child process this test started. It is killed and reaped when this goes, unless it was
/// reaped before.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid = -1) : pid_(pid) {}
  ~ChildGuard();
  ChildGuard(ChildGuard&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  ChildGuard& operator=(ChildGuard&&) = delete;
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

  pid_t pid() const { return pid_; }
  /// Waits up to `timeout` for the process to end; its wait status, or nothing.
  std::optional<int> reap(std::chrono::milliseconds timeout);
  /// Kills the process and reaps it; true once it is gone.
  bool kill();

 private:
  pid_t pid_;
};

/// Starts `argv` (argv[0] a host path) with exactly the environment `env`, its outputs on
/// /dev/null. Fails the test (and returns a guard of -1) when it cannot.
ChildGuard spawnHost(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env);

/// An XML information property list whose dictionary holds `body` (raw XML of keys and values).
std::string infoPlistXml(std::string_view body);
/// `<key>key</key><string>value</string>` with the XML characters escaped.
std::string plistString(std::string_view key, std::string_view value);

}  // namespace unit
