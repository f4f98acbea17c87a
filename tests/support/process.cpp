// Child processes of the tests, started without a shell.
#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "files.h"
#include "platform/posix/file_descriptor.h"
#include "platform/posix/spawn_posix.h"
#include "process_list.h"
#include "wait.h"

extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;
using platform::posix::ScopedFd;

struct Pipe {
  ScopedFd read;
  ScopedFd write;
};

Pipe makePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  }
  return {ScopedFd(fds[0]), ScopedFd(fds[1])};
}

/// The children that a Child holds or something else waits for: reapAllChildren leaves them.
std::mutex heldLock;
std::multiset<pid_t> heldPids;

void hold(pid_t pid) {
  const std::lock_guard<std::mutex> guard(heldLock);
  heldPids.insert(pid);
}

void release(pid_t pid) {
  const std::lock_guard<std::mutex> guard(heldLock);
  if (const auto it = heldPids.find(pid); it != heldPids.end()) heldPids.erase(it);
}

bool held(pid_t pid) {
  const std::lock_guard<std::mutex> guard(heldLock);
  return heldPids.count(pid) != 0;
}

/// Waits up to `limit` for the child `pid` to end and reaps it; true once it is gone.
bool reapWithin(pid_t pid, std::chrono::milliseconds limit) {
  return waitUntil(
      [&] {
        const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
        return done == pid || (done < 0 && errno == ECHILD);
      },
      limit);
}

/// A file to write an output to: the null device when empty.
platform::posix::ChildStream fileStream(const fs::path& file) {
  return file.empty() ? platform::posix::ChildStream::null()
                      : platform::posix::ChildStream::file(file.string());
}

/// Starts `argv` with exactly `env`, standard input on the null device, its outputs where
/// `options` say and no other descriptor of the tests' (such as the pipe whoever runs them
/// reads to its end: what a program leaves running must not keep that pipe open).
pid_t launch(const std::vector<std::string>& argv, const Environment& env,
             platform::posix::SpawnOptions options) {
  if (argv.empty()) throw std::invalid_argument("nothing to run");
  const std::vector<std::string> envStrings = environmentStrings(env);
  options.environment = &envStrings;
  pid_t pid = -1;
  if (const int rc = platform::posix::spawnProcess(argv[0], argv, options, pid); rc != 0) {
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  return pid;
}

/// Reads both pipes to their ends or until `deadline`, whichever comes first.
void drain(Pipe& outPipe, Pipe& errPipe, RunResult& run, Clock::time_point deadline) {
  std::string* sinks[2] = {&run.out, &run.err};
  ScopedFd* ends[2] = {&outPipe.read, &errPipe.read};
  char buffer[65536];
  while (ends[0]->valid() || ends[1]->valid()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{ends[0]->get(), POLLIN, 0}, {ends[1]->get(), POLLIN, 0}};
    const int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ends[i]->reset();
      }
    }
  }
}

}  // namespace

Environment environmentWith(const Environment& extra) {
  Environment all;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : extra) all[key] = value;
  return all;
}

std::vector<std::string> environmentStrings(const Environment& env) {
  std::vector<std::string> out;
  for (const auto& [key, value] : env) out.push_back(key + "=" + value);
  return out;
}

std::vector<char*> execPointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

RunResult runProcess(const std::vector<std::string>& argv, const Environment& env,
                     std::chrono::seconds limit, const fs::path& workingFolder,
                     const std::vector<int>& passed) {
  Pipe outPipe = makePipe();
  Pipe errPipe = makePipe();
  const auto start = Clock::now();
  platform::posix::SpawnOptions options;
  options.output = platform::posix::ChildStream::descriptor(outPipe.write.get());
  options.error = platform::posix::ChildStream::descriptor(errPipe.write.get());
  options.workingFolder = workingFolder.string();
  for (const int fd : passed) {
    options.passed.emplace_back(fd, 3 + static_cast<int>(options.passed.size()));
  }
  const pid_t pid = launch(argv, environmentWith(env), options);
  const WaitedFor waited(pid);
  outPipe.write.reset();
  errPipe.write.reset();

  RunResult run;
  const auto deadline = start + limit;
  drain(outPipe, errPipe, run, deadline);
  outPipe.read.reset();
  errPipe.read.reset();
  int status = 0;
  rusage usage{};
  // The outputs can end before the process does; the deadline still holds.
  const bool ended = waitUntil(
      [&] {
        const pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
        return done == pid;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  if (!ended) {
    run.timedOut = true;
    ::kill(pid, SIGKILL);
    wait4(pid, &status, 0, &usage);
  }
  run.peakMemoryKiB = usage.ru_maxrss;
  run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  run.signaled = WIFSIGNALED(status);
  run.status = run.signaled ? WTERMSIG(status) : WEXITSTATUS(status);
  return run;
}

namespace {

/// What a Child starts with, from what its caller asks for.
platform::posix::SpawnOptions childOptions(const SpawnOptions& asked) {
  platform::posix::SpawnOptions options;
  options.output = fileStream(asked.outFile);
  options.error = fileStream(asked.errFile);
  if (asked.ownProcessGroup) options.group = platform::posix::SpawnOptions::Group::kOwnGroup;
  return options;
}

}  // namespace

RunResult runToolInRoot(const std::string& tool, const std::vector<std::string>& args,
                        const fs::path& root, const fs::path& workingFolder) {
  std::vector<std::string> argv{tool};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult run = runProcess(argv, {{"UPDATER_SYSROOT", root.string()}}, std::chrono::seconds(60),
                             workingFolder);
  EXPECT_FALSE(run.timedOut) << tool << " did not finish";
  return run;
}

Child::Child(const std::vector<std::string>& argv, const Environment& env,
             const SpawnOptions& options)
    : pid_(launch(argv,
                  options.environment == EnvironmentMode::kExactly ? env : environmentWith(env),
                  childOptions(options))),
      ownGroup_(options.ownProcessGroup) {
  hold(pid_);
}

Child::Child(pid_t pid, bool ownGroup) : pid_(pid), ownGroup_(ownGroup) { hold(pid_); }

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), ownGroup_(other.ownGroup_), reaped_(std::exchange(other.reaped_, true)) {}

Child::~Child() {
  if (stop()) return;
  ADD_FAILURE() << "child " << pid_ << " could not be reaped";
  release(pid_);
}

void Child::kill(int signal, bool wholeGroup) {
  if (!reaped_) ::kill(wholeGroup ? -pid_ : pid_, signal);
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  if (reaped_) return std::nullopt;
  std::optional<int> status;
  waitUntil(
      [&] {
        int s = 0;
        const pid_t done = waitpid(pid_, &s, WNOHANG);
        if (done == pid_) status = s;
        if (done < 0 && errno == ECHILD) status = -1;
        return status.has_value();
      },
      limit);
  if (status) {
    reaped_ = true;
    release(pid_);
  }
  return status;
}

bool Child::stop() {
  if (reaped_) return true;
  kill(SIGKILL, ownGroup_);
  return wait(std::chrono::seconds(20)).has_value();
}

bool reapAllChildren(std::chrono::milliseconds limit) {
  // Listing the children reads /proc: a pause between looks that a process ending hardly
  // notices, which keeps the wait cheap.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    bool running = false;
    for (const pid_t pid : children()) {
      if (!held(pid) && ::waitpid(pid, nullptr, WNOHANG) == 0) running = true;
    }
    if (!running) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> endAllChildren(ChildrenToEnd which) {
  std::vector<std::string> ended;
  const auto deadline = Clock::now() + std::chrono::minutes(1);
  const auto toEnd = [&] {
    auto pids = children();
    if (which == ChildrenToEnd::kNotHeld) std::erase_if(pids, held);
    return pids;
  };
  // Each child killed leaves its own children to this process, which ends them in turn.
  for (auto left = toEnd(); !left.empty(); left = toEnd()) {
    for (const pid_t pid : left) {
      if (::waitpid(pid, nullptr, WNOHANG) != 0) continue;  // it had ended: reaped now
      ended.push_back("pid " + std::to_string(pid) + ": " + commandLine(pid));
      ::kill(pid, SIGKILL);
      const auto remaining =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (!reapWithin(pid, remaining)) return ended;
    }
  }
  return ended;
}

void endWhatEachTestLeaves() {
  class Ender : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo& test) override {
      for (const auto& process : endAllChildren()) {
        (void)std::fprintf(stderr, "%s.%s left %s running; ended it\n", test.test_suite_name(),
                           test.name(), process.c_str());
      }
    }
  };
  becomeSubreaper();
  ::testing::UnitTest::GetInstance()->listeners().Append(new Ender);
}

WaitedFor::WaitedFor(pid_t pid) : pid_(pid) { hold(pid_); }

WaitedFor::~WaitedFor() { release(pid_); }

std::optional<pid_t> LeftRunning::recorded() const {
  const auto text = readFile(record_).value_or("");
  const long pid = std::strtol(text.c_str(), nullptr, 10);
  if (pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool LeftRunning::running() const {
  const auto pid = recorded();
  if (!pid || ended_) return false;
  siginfo_t info{};
  // Looked at, not reaped; ECHILD when it is no child of this process.
  if (::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;
  }
  return info.si_pid == 0;
}

void LeftRunning::end() {
  const auto pid = recorded();
  if (!pid || ended_) return;
  ended_ = true;
  // Nothing but this process reaps it (its parent does not wait for it, and this process is
  // the subreaper it goes to), so the number is still its own.
  ::kill(*pid, SIGKILL);
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return;
  if (!reapWithin(*pid, std::chrono::seconds(20))) {
    ADD_FAILURE() << "pid " << *pid << " recorded in " << record_ << " could not be reaped";
  }
}

}  // namespace testsupport
