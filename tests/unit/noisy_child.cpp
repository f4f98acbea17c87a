// A child process for the runChildProcess tests. The first argument picks what it does:
//   flood MB     writes MB mebibytes on standard output and on standard error, interleaved in
//                small chunks, so that a parent reading one stream to its end first would stall
//   bytes        writes raw bytes that are not UTF-8 on both outputs
//   exit N       exits with status N
//   signal N     ends itself with signal N
//   argv         writes every argument, argument 0 first, each followed by a NUL byte
//   env NAME     writes the value of the environment variable NAME, or "<unset>"
//   status       writes its /proc/self/status (signal dispositions and mask among it)
//   stdin        writes what its standard input is and how many bytes it read from it
//   fds          writes the descriptors it was started with, as "0,1,2"
//   orphan S F   prints a line, leaves a process holding both outputs for S seconds (its pid
//                written to the host file F, for the test to end it), exits 0
//   hang         prints a line and sleeps until it is killed
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "linux/process_status.h"
#include "noisy_pattern.h"
#include "number.h"
#include "platform/posix/file_descriptor.h"

namespace {

void writeAll(int fd, std::string_view bytes) {
  if (platform::posix::writeAll(fd, bytes) != 0) std::_Exit(120);
}

/// The operand `text` as a number; a child given anything else ends as it does for a wrong mode.
template <typename T>
T number(const char* text) {
  const auto value = testsupport::parseNumber<T>(text);
  if (!value) std::_Exit(121);
  return *value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 121;
  const std::string_view mode = argv[1];
  if (mode == "flood" && argc == 3) {
    const size_t size = number<size_t>(argv[2]) * 1024 * 1024;
    const std::string out = noisy::flood(1, size);
    const std::string err = noisy::flood(2, size);
    constexpr size_t kChunk = 12 * 1024 + 5;  // not a divisor of any pipe buffer
    for (size_t at = 0; at < size; at += kChunk) {
      const size_t n = std::min(kChunk, size - at);
      writeAll(STDOUT_FILENO, std::string_view(out).substr(at, n));
      writeAll(STDERR_FILENO, std::string_view(err).substr(at, n));
    }
    return 0;
  }
  if (mode == "bytes") {
    writeAll(STDOUT_FILENO, noisy::rawOut());
    writeAll(STDERR_FILENO, noisy::rawErr());
    return 0;
  }
  if (mode == "exit" && argc == 3) return number<int>(argv[2]);
  if (mode == "signal" && argc == 3) {
    const int signo = number<int>(argv[2]);
    (void)std::signal(signo, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::kill(::getpid(), signo);
    ::pause();
    return 122;
  }
  if (mode == "argv") {
    for (int i = 0; i < argc; ++i) {
      writeAll(STDOUT_FILENO, std::string_view(argv[i], std::strlen(argv[i]) + 1));
    }
    return 0;
  }
  if (mode == "status") {
    const int fd = ::open("/proc/self/status", O_RDONLY);
    char buffer[8192];
    const ssize_t n = fd < 0 ? -1 : ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return 124;
    writeAll(STDOUT_FILENO, std::string_view(buffer, static_cast<size_t>(n)));
    return 0;
  }
  if (mode == "stdin") {
    char target[256];
    const ssize_t n = ::readlink("/proc/self/fd/0", target, sizeof target);
    char buffer[64];
    size_t total = 0;
    for (ssize_t got; (got = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0;)
      total += static_cast<size_t>(got);
    writeAll(STDOUT_FILENO, std::string(target, n > 0 ? static_cast<size_t>(n) : 0) + "\n" +
                                std::to_string(total) + " bytes");
    return 0;
  }
  if (mode == "orphan" && argc == 4) {
    writeAll(STDOUT_FILENO, "before the orphan\n");
    const pid_t orphan = ::fork();
    if (orphan == 0) {
      ::sleep(number<unsigned>(argv[2]));
      std::_Exit(0);
    }
    const int record = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (orphan < 0 || record < 0) return 125;
    writeAll(record, std::to_string(orphan) + "\n");
    ::close(record);
    return 0;
  }
  if (mode == "fds") {
    writeAll(STDOUT_FILENO, testsupport::openDescriptors());
    return 0;
  }
  if (mode == "hang") {
    writeAll(STDOUT_FILENO, "hanging\n");
    for (;;) ::pause();
  }
  if (mode == "env" && argc == 3) {
    const char* value = std::getenv(argv[2]);
    writeAll(STDOUT_FILENO, value ? value : "<unset>");
    return 0;
  }
  return 123;
}
