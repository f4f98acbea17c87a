// Running child processes from the tests without a shell.
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

/// A pipe whose ends close themselves.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (pipe2(fds, O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (fds[0] >= 0) close(std::exchange(fds[0], -1));
  }
  void closeWrite() {
    if (fds[1] >= 0) close(std::exchange(fds[1], -1));
  }
};

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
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
  std::vector<std::string> envStrings;
  for (const auto& [key, value] : env) envStrings.push_back(key + "=" + value);
  auto argp = pointers(args);
  auto envp = pointers(envStrings);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0].c_str(), &actions, &attributes, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

/// The environment of the tests' own process with `extra` added over it.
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

}  // namespace

RunResult runProcess(const std::vector<std::string>& argv, const Environment& env,
                     std::chrono::seconds limit, const fs::path& workingFolder) {
  Pipe outPipe, errPipe;
  const auto start = Clock::now();
  const pid_t pid = launch(argv, environmentWith(env), {outPipe.fds[1], {}},
                           {errPipe.fds[1], {}}, workingFolder, false);
  outPipe.closeWrite();
  errPipe.closeWrite();

  RunResult run;
  std::string* sinks[2] = {&run.out, &run.err};
  Pipe* pipes[2] = {&outPipe, &errPipe};
  const auto deadline = start + limit;
  char buffer[65536];
  while (outPipe.fds[0] >= 0 || errPipe.fds[0] >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{outPipe.fds[0], POLLIN, 0}, {errPipe.fds[0], POLLIN, 0}};
    const int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        pipes[i]->closeRead();
      }
    }
  }
  outPipe.closeRead();
  errPipe.closeRead();
  int status = 0;
  // The outputs can end before the process does; the deadline still holds.
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    if (Clock::now() >= deadline) {
      run.timedOut = true;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  run.signaled = WIFSIGNALED(status);
  run.status = run.signaled ? WTERMSIG(status) : WEXITSTATUS(status);
  return run;
}

pid_t spawnProcess(const std::vector<std::string>& argv, const Environment& env,
                   const SpawnOptions& options) {
  return launch(argv, env, {-1, options.outFile}, {-1, options.errFile}, {},
               options.ownProcessGroup);
}

Child::Child(const std::vector<std::string>& argv, const Environment& env,
             const SpawnOptions& options)
    : pid_(spawnProcess(argv, environmentWith(env), options)),
      ownGroup_(options.ownProcessGroup) {}

Child::~Child() {
  if (!reaped_) {
    ::kill(ownGroup_ ? -pid_ : pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Child::kill(int signal, bool wholeGroup) {
  if (!reaped_) ::kill(wholeGroup ? -pid_ : pid_, signal);
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!reaped_) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      return status;
    }
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

}  // namespace testsupport
