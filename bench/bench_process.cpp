// Running commands for the benchmark, with posix_spawn and wait4.
#include "bench_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "bench_number.h"
#include "platform/posix/spawn_posix.h"

extern char** environ;

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPeakSampleMs = 5;

long peakOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      std::string_view kib(line);
      kib.remove_prefix(6);
      return takeNumber<long>(kib).value_or(0);
    }
  }
  return 0;
}

/// What follows the first `key` ("pid ", "done ") in the starter's report; nothing when it is
/// not there (yet).
std::optional<std::string_view> reportAfter(const std::string& reported, std::string_view key) {
  const auto at = reported.find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::string_view(reported).substr(at + key.size());
}

/// The command's process id from the starter's "pid N" line once the whole line has come;
/// 0 until then.
pid_t reportedPid(const std::string& reported) {
  auto rest = reportAfter(reported, "pid ");
  if (!rest) return 0;
  const auto pid = takeNumber<pid_t>(*rest);
  return pid && !rest->empty() && rest->front() == '\n' ? *pid : 0;
}

/// The write_bytes and cancelled_write_bytes of this process, with those of the children it
/// has reaped.
std::pair<uint64_t, uint64_t> ownWrites() {
  std::ifstream in("/proc/self/io");
  std::string key;
  uint64_t value = 0, written = 0, cancelled = 0;
  while (in >> key >> value) {
    if (key == "write_bytes:") written = value;
    if (key == "cancelled_write_bytes:") cancelled = value;
  }
  return {written, cancelled};
}

}  // namespace

namespace {
std::string& launcher() {
  static std::string path;
  return path;
}
}  // namespace

void useLauncher(const std::string& path) { launcher() = path; }

CommandResult runCommand(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env) {
  if (launcher().empty()) throw std::runtime_error("no launcher set");
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (env.count(entry.substr(0, eq)) == 0) envStrings.push_back(entry);
  }
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<std::string> args = argv;
  args.insert(args.begin(), launcher());

  int out[2], err[2], report[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(report, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  }
  // The launcher reports on descriptor 3; nothing else of ours reaches it.
  platform::posix::SpawnOptions options;
  options.output = platform::posix::ChildStream::descriptor(out[1]);
  options.error = platform::posix::ChildStream::descriptor(err[1]);
  options.passed = {{report[1], 3}};
  options.environment = &envStrings;

  CommandResult result;
  pid_t pid = -1;
  const auto writesBefore = ownWrites();  // this process writes nothing until the wait
  const auto start = Clock::now();
  const int rc = platform::posix::spawnProcess(args[0], args, options, pid);
  ::close(out[1]);
  ::close(err[1]);
  ::close(report[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    ::close(report[0]);
    throw std::runtime_error("could not start " + argv[0] + ": " + std::strerror(rc));
  }

  std::string partial, reported;
  pid_t commandPid = 0;
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {report[0], POLLIN, 0}};
  char buffer[65536];
  for (int open = 3; open > 0;) {
    // The peak is sampled at every line and every few milliseconds in between: a high-water
    // mark, so only what the last few milliseconds add can be missed (see ownPeakKiB).
    const int ready = ::poll(fds, 3, commandPid > 0 ? kPeakSampleMs : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (commandPid > 0) result.ownPeakKiB = std::max(result.ownPeakKiB, peakOf(commandPid));
    if (ready == 0) continue;
    for (int i = 0; i < 3; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      if (i == 1) {
        result.errors.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (i == 2) {
        reported.append(buffer, static_cast<size_t>(n));
        if (commandPid == 0) commandPid = reportedPid(reported);
        continue;
      }
      const double at = std::chrono::duration<double>(Clock::now() - start).count();
      partial.append(buffer, static_cast<size_t>(n));
      for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
        result.lines.push_back({at, partial.substr(0, nl)});
        partial.erase(0, nl + 1);
      }
    }
  }
  if (!partial.empty()) {
    result.lines.push_back({std::chrono::duration<double>(Clock::now() - start).count(), partial});
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid: " + std::string(std::strerror(errno)));
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const auto writesAfter = ownWrites();
  result.writtenBytes = writesAfter.first - writesBefore.first;
  result.cancelledBytes = writesAfter.second - writesBefore.second;
  auto done = reportAfter(reported, "done ");
  const auto seconds = done ? takeNumber<double>(*done) : std::nullopt;
  const auto maxRss = seconds ? takeNumber<long>(*done) : std::nullopt;
  if (!maxRss) throw std::runtime_error(argv[0] + " was not measured: " + result.errors);
  result.seconds = *seconds;
  result.maxRssKiB = *maxRss;
  if (auto start = reportAfter(reported, "start ")) {
    result.startedAt = takeNumber<double>(*start).value_or(0);
  }
  return result;
}

CommandResult runChecked(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env) {
  auto result = runCommand(argv, env);
  if (result.status != 0) {
    std::string command;
    for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
    throw std::runtime_error(command + " failed (" + std::to_string(result.status) +
                             "): " + result.errors);
  }
  return result;
}

Sleepers::Sleepers(int count) {
  const pid_t parent = ::getpid();
  pids_.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) {
      (void)std::fprintf(stderr, "could only start %d idle processes: %s\n", i,
                         std::strerror(errno));
      break;
    }
    if (pid == 0) {
      // Ends with us, even when we are killed; and never outlives a bounded wait.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) _exit(0);
      ::alarm(3600);
      for (;;) ::pause();
    }
    pids_.push_back(pid);
  }
}

Sleepers::~Sleepers() {
  for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
  for (const pid_t pid : pids_) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace bench
