#include "test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace unit {
namespace {

std::string& rootStorage() {
  static std::string root;
  return root;
}

}  // namespace

const std::string& hostRoot() { return rootStorage(); }

void createSystemRoot() {
  std::string pattern = (fs::temp_directory_path() / "updater-unit-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  char resolved[PATH_MAX];
  if (!::realpath(pattern.c_str(), resolved)) {
    std::perror("realpath");
    std::exit(2);
  }
  rootStorage() = resolved;
  // Before anything reads it: the platform layer reads the root once and keeps it.
  ::setenv("UPDATER_SYSROOT", resolved, 1);
  ::setenv("UNIT_ENV_MARK", kEnvMark, 1);
  for (const char* folder : {"/bin", "/tmp", "/Applications"}) fs::create_directories(hostPath(folder));
  fs::create_directories(probeRecordDir());
  ::setenv("PROBE_RECORD_DIR", probeRecordDir().c_str(), 1);
  copyHostFile(NOISY_CHILD_PATH, hostPath(kNoisyChild));
  copyHostFile(APP_PROBE_PATH, hostPath(kAppProbe));
}

void removeSystemRoot() {
  if (rootStorage().empty()) return;
  std::error_code ec;
  fs::remove_all(rootStorage(), ec);
}

std::string hostPath(std::string_view inRoot) { return hostRoot() + std::string(inRoot); }

std::string probeRecordDir() { return hostRoot() + "/tmp/probe-records"; }

void writeHostFile(const std::string& host, std::string_view bytes, unsigned mode) {
  {
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << host;
  }
  ASSERT_EQ(::chmod(host.c_str(), mode), 0) << host;
}

std::optional<std::string> readHostFile(const std::string& host) {
  std::ifstream in(host, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

TempDir::TempDir(std::string_view parentInRoot) {
  fs::create_directories(hostPath(parentInRoot));
  std::string pattern = hostPath(parentInRoot) + "/unit-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    ADD_FAILURE() << "mkdtemp in " << parentInRoot << " failed";
    path_ = std::string(parentInRoot) + "/unit-failed";
    return;
  }
  path_ = pattern.substr(hostRoot().size());
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(host(), ec);
}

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

ChildGuard spawnHost(const std::string& hostExecutable, const std::vector<std::string>& argv,
                     const std::vector<std::string>& env) {
  std::vector<std::string> argStrings(argv);
  std::vector<std::string> envStrings(env);
  std::vector<char*> args;
  for (auto& s : argStrings) args.push_back(s.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, hostExecutable.c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << hostExecutable << ": " << std::strerror(rc);
    return ChildGuard(-1);
  }
  return ChildGuard(pid);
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
