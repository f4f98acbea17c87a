#include "test_support.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "files.h"
#include "process.h"

namespace fs = std::filesystem;

namespace unit {
namespace {

std::string& rootStorage() {
  static std::string root;
  return root;
}

std::unique_ptr<testsupport::TempDir>& rootDir() {
  static std::unique_ptr<testsupport::TempDir> dir;
  return dir;
}

/// The host folder for `parentInRoot`, made when missing.
fs::path madeHostFolder(std::string_view parentInRoot) {
  fs::create_directories(hostPath(parentInRoot));
  return hostPath(parentInRoot);
}

}  // namespace

const std::string& hostRoot() { return rootStorage(); }

void createSystemRoot() {
  try {
    rootDir() = std::make_unique<testsupport::TempDir>(fs::temp_directory_path(), "updater-unit");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::exit(2);
  }
  rootStorage() = rootDir()->path().string();
  // Before anything reads it: the platform layer reads the root once and keeps it.
  ::setenv("UPDATER_SYSROOT", rootStorage().c_str(), 1);
  ::setenv("UNIT_ENV_MARK", kEnvMark, 1);
  for (const char* folder : {"/bin", "/tmp", "/Applications"}) fs::create_directories(hostPath(folder));
  fs::create_directories(probeRecordDir());
  ::setenv("PROBE_RECORD_DIR", probeRecordDir().c_str(), 1);
  copyHostFile(NOISY_CHILD_PATH, hostPath(kNoisyChild));
  copyHostFile(APP_PROBE_PATH, hostPath(kAppProbe));
}

void removeSystemRoot() { rootDir().reset(); }

std::string hostPath(std::string_view inRoot) { return hostRoot() + std::string(inRoot); }

std::string probeRecordDir() { return hostRoot() + "/tmp/probe-records"; }

void writeHostFile(const std::string& host, std::string_view bytes, unsigned mode) {
  testsupport::writeFile(host, bytes);
  ASSERT_EQ(::chmod(host.c_str(), mode), 0) << host;
}

void copyHostFile(const std::string& from, const std::string& to, unsigned mode) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    ADD_FAILURE() << "cannot copy " << from << " to " << to << ": " << ec.message();
    return;
  }
  ::chmod(to.c_str(), mode);
}

TempDir::TempDir(std::string_view parentInRoot)
    : dir_(madeHostFolder(parentInRoot), "unit"),
      path_(dir_.path().string().substr(hostRoot().size())) {}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Watchdog::Watchdog(std::chrono::seconds limit, std::string what) {
  thread_ = std::thread([this, limit, what = std::move(what)] {
    std::unique_lock<std::mutex> guard(lock_);
    if (done_.wait_for(guard, limit, [this] { return finished_; })) return;
    std::fprintf(stderr, "watchdog: \"%s\" did not end within %lld s; aborting\n", what.c_str(),
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    removeSystemRoot();
    std::abort();
  });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    finished_ = true;
  }
  done_.notify_all();
  thread_.join();
}

ChildGuard::~ChildGuard() {
  if (pid_ > 0 && !kill()) {
    ADD_FAILURE() << "child " << pid_ << " could not be reaped";
  }
}

std::optional<int> ChildGuard::reap(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  std::optional<int> status;
  waitUntil(
      [&] {
        int s = 0;
        const pid_t r = ::waitpid(pid_, &s, WNOHANG);
        if (r == pid_ || (r < 0 && errno == ECHILD)) {
          status = r == pid_ ? s : -1;
          return true;
        }
        return false;
      },
      timeout);
  if (status) pid_ = -1;
  return status;
}

bool ChildGuard::kill() {
  if (pid_ <= 0) return true;
  ::kill(pid_, SIGKILL);
  return reap(std::chrono::seconds(20)).has_value();
}

ChildGuard spawnHost(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env) {
  try {
    return ChildGuard(testsupport::spawnProcess(argv, env));
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
    return ChildGuard(-1);
  }
}

std::string infoPlistXml(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<plist version=\"1.0\">\n<dict>\n" +
         std::string(body) + "</dict>\n</plist>\n";
}

std::string plistString(std::string_view key, std::string_view value) {
  std::string escaped;
  for (const char c : value) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      default: escaped += c;
    }
  }
  return "\t<key>" + std::string(key) + "</key>\n\t<string>" + escaped + "</string>\n";
}

}  // namespace unit
