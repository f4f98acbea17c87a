// Child processes of the tests, started without a shell.
#include "process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/posix/file_descriptor.h"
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

/// Output targets: a descriptor to duplicate, else a file to open (/dev/null when empty).
struct Target {
  int fd = -1;
  fs::path file;
};

pid_t launch(const std::vector<std::string>& argv, const Environment& env, const Target& out,
             const Target& err, const fs::path& workingFolder, bool ownProcessGroup) {
  if (argv.empty()) throw std::invalid_argument("nothing to run");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const Target* targets[2] = {&out, &err};
  for (int fd = 1; fd <= 2; ++fd) {
    const Target& t = *targets[fd - 1];
    if (t.fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, t.fd, fd);
    } else if (t.file.empty()) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, fd, t.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    }
  }
  if (!workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (ownProcessGroup) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }

  auto args = argv;
  std::vector<std::string> envStrings = environmentStrings(env);
  auto argp = execPointers(args);
  auto envp = execPointers(envStrings);
  pid_t pid = -1;
  const int rc =
      posix_spawn(&pid, args[0].c_str(), &actions, &attributes, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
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
                     std::chrono::seconds limit, const fs::path& workingFolder) {
  Pipe outPipe = makePipe();
  Pipe errPipe = makePipe();
  const auto start = Clock::now();
  const pid_t pid = launch(argv, environmentWith(env), {outPipe.write.get(), {}},
                           {errPipe.write.get(), {}}, workingFolder, false);
  outPipe.write.reset();
  errPipe.write.reset();

  RunResult run;
  const auto deadline = start + limit;
  drain(outPipe, errPipe, run, deadline);
  outPipe.read.reset();
  errPipe.read.reset();
  int status = 0;
  // The outputs can end before the process does; the deadline still holds.
  const bool ended = waitUntil(
      [&] {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
        return done == pid;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  if (!ended) {
    run.timedOut = true;
    ::kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  run.signaled = WIFSIGNALED(status);
  run.status = run.signaled ? WTERMSIG(status) : WEXITSTATUS(status);
  return run;
}

Child::Child(const std::vector<std::string>& argv, const Environment& env,
             const SpawnOptions& options)
    : pid_(launch(argv,
                  options.environment == EnvironmentMode::kExactly ? env : environmentWith(env),
                  {-1, options.outFile}, {-1, options.errFile}, {}, options.ownProcessGroup)),
      ownGroup_(options.ownProcessGroup) {}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), ownGroup_(other.ownGroup_), reaped_(std::exchange(other.reaped_, true)) {}

Child::~Child() {
  if (!stop()) ADD_FAILURE() << "child " << pid_ << " could not be reaped";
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
  if (status) reaped_ = true;
  return status;
}

bool Child::stop() {
  if (reaped_) return true;
  kill(SIGKILL, ownGroup_);
  return wait(std::chrono::seconds(20)).has_value();
}

void becomeSubreaper() {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    throw std::runtime_error(std::string("subreaper: ") + std::strerror(errno));
  }
}

bool reapAllChildren(std::chrono::milliseconds limit) {
  return waitUntil(
      [] {
        for (;;) {
          const pid_t done = waitpid(-1, nullptr, WNOHANG);
          if (done < 0 && errno == ECHILD) return true;
          if (done <= 0) return false;
        }
      },
      limit);
}

}  // namespace testsupport
