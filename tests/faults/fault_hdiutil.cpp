// A disk image tool that misbehaves on request, installed as /usr/bin/hdiutil in a test's root.
// It records every call and then either does what is asked of it or hands the call to the
// real tool.
//   FAULT_HDIUTIL_REAL    host path of the real tool
//   FAULT_HDIUTIL_RECORD  host file that gets one line per call: each argument as LEN:BYTES
//   FAULT_HDIUTIL_VERB    the verb that misbehaves ("attach", "detach"); other verbs are real
//   FAULT_HDIUTIL_MODE    signal:N | exit:N | noisy-exit:N | flood:BYTES | badbytes | hang |
//                         orphan:S (leaves a process holding both outputs for S seconds, then
//                         does the real work) | say (prints FAULT_HDIUTIL_SAY_OUT on standard
//                         output and FAULT_HDIUTIL_SAY_ERR on standard error, byte for byte,
//                         then does the real work)
//   FAULT_HDIUTIL_ORPHAN  host file that gets the pid of the process orphan:S leaves, so that
//                         the test can end it
//   FAULT_HDIUTIL_STATE   host file that gets one line per call: how it was started, as
//                         "SigIgn=<hex> SigBlk=<hex> stdin=<what fd 0 is> fds=<open ones>"
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "linux/process_status.h"
#include "platform/posix/file_descriptor.h"

namespace {

using platform::posix::writeAll;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void record(int argc, char** argv) {
  const std::string file = env("FAULT_HDIUTIL_RECORD");
  if (file.empty()) return;
  std::string line;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    line += std::to_string(arg.size()) + ":" + arg;
  }
  line += '\n';
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  writeAll(fd, line);
  close(fd);
}

/// `descriptors`: those it was started with.
void recordState(const std::string& descriptors) {
  const std::string file = env("FAULT_HDIUTIL_STATE");
  if (file.empty()) return;
  char target[256];
  const ssize_t n = readlink("/proc/self/fd/0", target, sizeof target);
  const std::string line = "SigIgn=" + testsupport::processStatusField("SigIgn") +
                           " SigBlk=" + testsupport::processStatusField("SigBlk") +
                           " stdin=" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0) +
                           " fds=" + descriptors + "\n";
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  writeAll(fd, line);
  close(fd);
}

/// Interleaves the two streams, so that a reader that drains only one of them stalls us.
void flood(size_t bytes) {
  const std::string out(size_t{64} * 1024, 'o');
  const std::string err(size_t{64} * 1024, 'e');
  for (size_t done = 0; done < bytes; done += out.size()) {
    const size_t n = std::min(out.size(), bytes - done);
    writeAll(STDOUT_FILENO, out.substr(0, n));
    writeAll(STDERR_FILENO, err.substr(0, n));
  }
  writeAll(STDOUT_FILENO, "\nflood out end\n");
  writeAll(STDERR_FILENO, "\nflood err end\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Taken first, before this program opens anything of its own.
  const std::string descriptors = testsupport::openDescriptors();
  record(argc, argv);
  recordState(descriptors);
  const std::string verb = argc > 1 ? argv[1] : "";
  const std::string mode = env("FAULT_HDIUTIL_MODE");
  if (!mode.empty() && verb == env("FAULT_HDIUTIL_VERB")) {
    const auto colon = mode.find(':');
    const std::string kind = mode.substr(0, colon);
    const long value =
        colon == std::string::npos ? 0 : std::strtol(mode.c_str() + colon + 1, nullptr, 10);
    if (kind == "signal") {
      writeAll(STDOUT_FILENO, "partial output before the signal\n");
      (void)signal(static_cast<int>(value), SIG_DFL);
      (void)raise(static_cast<int>(value));
      _exit(120);  // the signal was not deadly
    }
    if (kind == "exit") return static_cast<int>(value);
    if (kind == "noisy-exit") {
      writeAll(STDERR_FILENO, "hdiutil: " + verb + " failed: resource busy (fake)\n");
      return static_cast<int>(value);
    }
    if (kind == "flood") {
      flood(static_cast<size_t>(value));
      return 0;
    }
    if (kind == "hang") {
      writeAll(STDOUT_FILENO, "hanging\n");
      for (;;) pause();
    }
    if (kind == "orphan") {
      // Something the tool started and left behind, holding its outputs open.
      const pid_t helper = fork();
      if (helper == 0) {
        sleep(static_cast<unsigned>(value));
        _exit(0);
      }
      if (const std::string file = env("FAULT_HDIUTIL_ORPHAN"); !file.empty() && helper > 0) {
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
          writeAll(fd, std::to_string(helper) + "\n");
          close(fd);
        }
      }
      goto real;
    }
    if (kind == "say") {
      writeAll(STDOUT_FILENO, env("FAULT_HDIUTIL_SAY_OUT"));
      writeAll(STDERR_FILENO, env("FAULT_HDIUTIL_SAY_ERR"));
      goto real;
    }
    if (kind == "badbytes") {
      writeAll(STDOUT_FILENO, std::string("/Volumes/\xff\xfe bad \xc3\x28 name\n"));
      writeAll(STDERR_FILENO,
               std::string("hdiutil: \xed\xa0\x80 surrogate, \xf8\x88\x80\x80\x80 long\n"));
      return 1;
    }
    writeAll(STDERR_FILENO, "fault_hdiutil: unknown FAULT_HDIUTIL_MODE " + mode + "\n");
    return 99;
  }
real:
  const std::string real = env("FAULT_HDIUTIL_REAL");
  if (real.empty()) {
    writeAll(STDERR_FILENO, "fault_hdiutil: FAULT_HDIUTIL_REAL is not set\n");
    return 98;
  }
  execv(real.c_str(), argv);
  writeAll(STDERR_FILENO, "fault_hdiutil: cannot run " + real + ": " + std::strerror(errno) + "\n");
  return 97;
}
