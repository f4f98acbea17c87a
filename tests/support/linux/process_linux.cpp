// The processes of a Linux host as /proc lists them; making this process the subreaper of
// its descendants (prctl) and ending processes through a pidfd.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "number.h"
#include "platform/posix/file_descriptor.h"
#include "process.h"
#include "process_list.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;
using platform::posix::ScopedFd;

/// The first `size` bytes at most of a file of /proc; empty when it cannot be read (the
/// process has gone).
std::string readProcFile(const std::string& path, size_t size = 65536) {
  const ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {};
  std::string text(size, '\0');
  const ssize_t n = ::read(fd.get(), text.data(), text.size());
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

/// Every process listed in /proc.
std::vector<pid_t> allProcesses() {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (!proc) return pids;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*entry->d_name != '\0' && *end == '\0' && pid > 0) pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return pids;
}

/// The parent of `pid` (field 4 of its stat, after the name in parentheses), or -1.
pid_t parentOf(pid_t pid) {
  const std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t name = stat.rfind(')');
  if (name == std::string::npos) return -1;
  // " S 123 …": the state, then the parent.
  std::string_view rest = std::string_view(stat).substr(name + 1);
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return -1;
  rest.remove_prefix(3);
  return parseNumber<pid_t>(rest.substr(0, rest.find(' '))).value_or(-1);
}

/// Whether `pid` runs the program at `executable`, replaced since it started or not.
bool runs(pid_t pid, const std::string& executable) {
  std::error_code ec;
  std::string path = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  if (ec) return false;
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() &&
      path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    path.resize(path.size() - kDeleted.size());
  }
  return path == executable;
}

std::vector<pid_t> processesRunning(const std::string& executable) {
  std::vector<pid_t> out;
  for (const pid_t pid : allProcesses()) {
    if (runs(pid, executable)) out.push_back(pid);
  }
  return out;
}

}  // namespace

std::vector<pid_t> children() {
  const pid_t self = ::getpid();
  std::vector<pid_t> out;
  for (const pid_t pid : allProcesses()) {
    if (parentOf(pid) == self) out.push_back(pid);
  }
  return out;
}

std::string commandLine(pid_t pid) {
  std::string text = readProcFile("/proc/" + std::to_string(pid) + "/cmdline");
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

void becomeSubreaper() {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    throw std::runtime_error(std::string("subreaper: ") + std::strerror(errno));
  }
}

int endProcessesRunning(const fs::path& executable, std::chrono::milliseconds limit) {
  int ended = 0;
  for (const pid_t pid : processesRunning(executable.string())) {
    const ScopedFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // Looked at again once the pidfd holds the process: the number may have gone to another.
    if (!pidfd.valid() || !runs(pid, executable.string())) continue;
    ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
    pollfd ending{pidfd.get(), POLLIN, 0};
    if (::poll(&ending, 1, static_cast<int>(limit.count())) == 1) ++ended;
  }
  return ended;
}

}  // namespace testsupport
