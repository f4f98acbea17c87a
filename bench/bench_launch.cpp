// Starts a command and reports on descriptor 3 the moment it starts it on CLOCK_MONOTONIC
// ("start SECONDS"), its process id ("pid N") and, once it has ended, its wall time and peak
// memory ("done SECONDS MAXRSS_KIB"). The benchmark runs every
// command through this small program: a child's peak memory counts the memory of whoever
// started it, and this starter is far smaller than the benchmark itself.
// Installed as a tool in a system root it times that tool instead (see runTool).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

double now() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

int statusOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/// Stands in for a tool inside a system root: runs the real one (BENCH_REAL_TOOL) with the same
/// arguments and appends "VERB START END MAXRSS_KIB" to BENCH_TOOL_LOG (CLOCK_MONOTONIC), so
/// that a whole run can be split into the tool's share and the rest.
int runTool(const char* tool, const char* log, char** argv) {
  const double start = now();
  argv[0] = const_cast<char*>(tool);
  pid_t pid = -1;
  if (const int rc = ::posix_spawn(&pid, tool, nullptr, nullptr, argv, environ); rc != 0) {
    (void)std::fprintf(stderr, "bench_launch: could not start %s: %s\n", tool, std::strerror(rc));
    return 127;
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return 127;
  }
  const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::dprintf(fd, "%s %.6f %.6f %ld\n", argv[1] ? argv[1] : "-", start, now(), usage.ru_maxrss);
    ::close(fd);
  }
  return statusOf(status);
}

}  // namespace

int main(int argc, char** argv) {
  const char* tool = std::getenv("BENCH_REAL_TOOL");
  const char* log = std::getenv("BENCH_TOOL_LOG");
  const char* slash = std::strrchr(argv[0], '/');
  if (tool && log && std::strcmp(slash ? slash + 1 : argv[0], "bench_launch") != 0) {
    return runTool(tool, log, argv);
  }
  if (argc < 2 || ::fcntl(3, F_SETFD, FD_CLOEXEC) != 0) {
    (void)std::fprintf(stderr,
                       "usage: bench_launch COMMAND [ARGS...] (with a report pipe on fd 3)\n");
    return 127;
  }
  const double start = now();
  ::dprintf(3, "start %.6f\n", start);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[1], nullptr, nullptr, argv + 1, environ);
  if (rc != 0) {
    (void)std::fprintf(stderr, "bench_launch: could not start %s: %s\n", argv[1],
                       std::strerror(rc));
    return 127;
  }
  ::dprintf(3, "pid %d\n", pid);
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return 127;
  }
  ::dprintf(3, "done %.6f %ld\n", now() - start, usage.ru_maxrss);
  return statusOf(status);
}
