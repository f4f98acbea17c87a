// A child process with its two outputs captured, with posix_spawn (never a shell). POSIX.
#include "platform/posix/child_process_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/posix/file_descriptor.h"
#include "platform/posix/spawn_posix.h"
#include "platform/text.h"

namespace platform::posix {
namespace {

using Clock = std::chrono::steady_clock;

/// How long the outputs are still read once the child has ended: what it started may hold
/// them open for as long as it likes.
constexpr auto kAfterExit = std::chrono::milliseconds(1000);
/// How often a wait looks whether the child has ended.
constexpr int kPollMilliseconds = 50;
/// Once both outputs have ended the child is about to end too: it is looked for after 1 ms,
/// then twice as long each time, up to the usual interval.
constexpr int kFirstExitCheckMicroseconds = 1000;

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

/// Reads both pipes and waits for the child: until both pipes have ended and the child has,
/// or a little after the child has ended, or until the time limit, when the child's process
/// group is killed. Returns the child's wait status.
class Drain {
 public:
  Drain(pid_t pid, int outFd, int errFd, ChildProcessResult& result)
      : pid_(pid),
        fds_{{outFd, POLLIN, 0}, {errFd, POLLIN, 0}},
        sinks_{&result.standardOutput, &result.standardError},
        result_(result) {}

  int run(std::chrono::milliseconds timeLimit) {
    const auto deadline = Clock::now() + timeLimit;
    std::optional<Clock::time_point> exitedAt;
    int status = 0;
    int exitCheck = kFirstExitCheckMicroseconds;
    while (open_ > 0 || !exitedAt) {
      if (!exitedAt && reaped(status)) exitedAt = Clock::now();
      const auto now = Clock::now();
      if (exitedAt && now - *exitedAt >= kAfterExit) break;
      if (!exitedAt && now >= deadline) {
        // Its whole group: what it started must not outlive it holding our pipes.
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        result_.timedOut = true;
        retryOnInterrupt([&] { return ::waitpid(pid_, &status, 0); });
        break;
      }
      if (open_ == 0) {
        ::usleep(static_cast<useconds_t>(exitCheck));
        exitCheck = std::min(2 * exitCheck, kPollMilliseconds * 1000);
        continue;
      }
      if (retryOnInterrupt([&] { return ::poll(fds_, 2, kPollMilliseconds); }) < 0) break;
      readReady();
    }
    return status;
  }

 private:
  bool reaped(int& status) {
    const pid_t done = retryOnInterrupt([&] { return ::waitpid(pid_, &status, WNOHANG); });
    return done == pid_ || (done < 0 && errno == ECHILD);
  }

  void readReady() {
    for (int i = 0; i < 2; ++i) {
      if (fds_[i].fd < 0 || fds_[i].revents == 0) continue;
      const ssize_t n =
          retryOnInterrupt([&] { return ::read(fds_[i].fd, buffer_, sizeof buffer_); });
      if (n > 0) {
        sinks_[i]->append(buffer_, static_cast<size_t>(n));
      } else {
        fds_[i].fd = -1;  // poll ignores negative descriptors
        --open_;
      }
    }
  }

  pid_t pid_;
  pollfd fds_[2];
  std::string* sinks_[2];
  ChildProcessResult& result_;
  int open_ = 2;
  char buffer_[64 * 1024];
};

}  // namespace

ChildProcessResult runChildProcessAt(const std::string& file, const std::string& shownPath,
                                     const std::vector<std::string>& arguments,
                                     std::chrono::milliseconds timeLimit) {
  ChildProcessResult result;
  const auto fail = [&](int errnum) {
    result.outcome = ChildProcessResult::Outcome::kCouldNotStart;
    result.startError = Error::fromErrno(errnum, "could not start " + text::quoted(shownPath));
    return result;
  };

  ScopedFd outRead, outWrite, errRead, errWrite;
  if (int err = makePipe(outRead, outWrite)) return fail(err);
  if (int err = makePipe(errRead, errWrite)) return fail(err);

  SpawnOptions options;
  options.output = ChildStream::descriptor(outWrite.get());
  options.error = ChildStream::descriptor(errWrite.get());
  // A group of its own, so that a tool past its time limit goes with what it started; the
  // signals of a freshly started program, whatever the updater ignores or blocks.
  options.group = SpawnOptions::Group::kOwnGroup;
  options.pristineSignals = true;
  std::vector<std::string> argv{shownPath};
  argv.insert(argv.end(), arguments.begin(), arguments.end());

  pid_t pid = -1;
  if (const int rc = spawnProcess(file, argv, options, pid); rc != 0) return fail(rc);

  outWrite.reset();
  errWrite.reset();
  const int status = Drain(pid, outRead.get(), errRead.get(), result).run(timeLimit);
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
