// Starts a command and reports on descriptor 3 its process id ("pid N") and, once it has
// ended, its wall time and peak memory ("done SECONDS MAXRSS_KIB"). The benchmark runs every
// command through this small program: a child's peak memory counts the memory of whoever
// started it, and this starter is far smaller than the benchmark itself.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2 || ::fcntl(3, F_SETFD, FD_CLOEXEC) != 0) {
    std::fprintf(stderr, "usage: bench_launch COMMAND [ARGS...] (with a report pipe on fd 3)\n");
    return 127;
  }
  timespec start {}, end {};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[1], nullptr, nullptr, argv + 1, environ);
  if (rc != 0) {
    std::fprintf(stderr, "bench_launch: could not start %s: %s\n", argv[1], std::strerror(rc));
    return 127;
  }
  ::dprintf(3, "pid %d\n", pid);
  int status = 0;
  rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return 127;
  }
  ::clock_gettime(CLOCK_MONOTONIC, &end);
  const double seconds = double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9;
  ::dprintf(3, "done %.6f %ld\n", seconds, usage.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
