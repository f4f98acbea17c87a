// A child process with its two outputs captured, with posix_spawn (never a shell). POSIX.
#include "platform/posix/child_process_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/file_descriptor.h"

extern char** environ;

namespace platform::posix {
namespace {

/// A pipe whose two ends are closed in any program the process starts.
int makePipe(ScopedFd& readEnd, ScopedFd& writeEnd) {
  int ends[2];
  if (::pipe(ends) != 0) return errno;
  readEnd.reset(ends[0]);
  writeEnd.reset(ends[1]);
  for (const int fd : ends) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return errno;
  }
  return 0;
}

/// Reads both pipes until both have ended, whichever the child fills first.
void drain(int outFd, int errFd, std::string& out, std::string& err) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  char buffer[64 * 1024];
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open;
      }
    }
  }
}

}  // namespace

ChildProcessResult runChildProcessAt(const std::string& file, const std::string& shownPath,
                                     const std::vector<std::string>& arguments) {
  ChildProcessResult result;
  const auto fail = [&](int errnum) {
    result.outcome = ChildProcessResult::Outcome::kCouldNotStart;
    result.startError = Error::fromErrno(errnum, "could not start \"" + shownPath + "\"");
    return result;
  };

  ScopedFd outRead, outWrite, errRead, errWrite;
  if (int err = makePipe(outRead, outWrite)) return fail(err);
  if (int err = makePipe(errRead, errWrite)) return fail(err);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);

  std::vector<std::string> argvStrings;
  argvStrings.push_back(shownPath);
  argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, file.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(rc);

  outWrite.reset();
  errWrite.reset();
  drain(outRead.get(), errRead.get(), result.standardOutput, result.standardError);

  int status = 0;
  if (retryOnInterrupt([&] { return ::waitpid(pid, &status, 0); }) < 0) return fail(errno);
  if (WIFSIGNALED(status)) {
    result.outcome = ChildProcessResult::Outcome::kSignaled;
    result.code = WTERMSIG(status);
  } else {
    result.outcome = ChildProcessResult::Outcome::kExited;
    result.code = WEXITSTATUS(status);
  }
  return result;
}

}  // namespace platform::posix
