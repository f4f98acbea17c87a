// Running applications and opening applications on a Linux host: a process whose executable
// lies in the Contents/MacOS folder of a "*.app" bundle is a running application.
#include "platform/workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <thread>

#include "platform/host_linux.h"
#include "platform/sysroot.h"

extern char** environ;

namespace platform {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

/// Host path of the executable of process `pid`, or nothing when it cannot be read.
std::optional<std::string> executableOf(int procFd, const char* pid) {
  char buffer[PATH_MAX];
  const std::string link = std::string(pid) + "/exe";
  const ssize_t n = ::readlinkat(procFd, link.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  std::string path(buffer, static_cast<size_t>(n));
  // An application whose bundle was replaced while it ran is still that application.
  if (path.size() > kDeletedSuffix.size() &&
      path.compare(path.size() - kDeletedSuffix.size(), kDeletedSuffix.size(), kDeletedSuffix) == 0) {
    path.resize(path.size() - kDeletedSuffix.size());
  }
  return path;
}

}  // namespace

std::vector<RunningApplication> Workspace::runningApplications() const {
  std::vector<RunningApplication> apps;
  const int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (procFd < 0) return apps;
  DIR* dir = ::fdopendir(procFd);
  if (!dir) {
    ::close(procFd);
    return apps;
  }
  std::map<std::string, std::string> names;  // display name per bundle, read once per snapshot
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*entry->d_name == '\0' || *end != '\0' || pid <= 0) continue;
    const auto exe = executableOf(procFd, entry->d_name);
    if (!exe) continue;
    const auto bundle = linux_host::bundleOfExecutable(*exe);
    // Only applications inside the system root are part of the desktop the updater sees.
    if (!bundle || !sysroot::fromHost(*bundle)) continue;
    auto known = names.find(*bundle);
    if (known == names.end()) {
      known = names.emplace(*bundle, linux_host::bundleDisplayName(*bundle)).first;
    }
    apps.push_back({static_cast<int>(pid), known->second});
  }
  ::closedir(dir);
  std::sort(apps.begin(), apps.end(),
            [](const auto& a, const auto& b) { return a.processIdentifier < b.processIdentifier; });
  return apps;
}

void Workspace::openApplication(const FileURL& url, const OpenConfiguration& configuration,
                                OpenCompletion completion) const {
  const std::string executable = linux_host::bundleExecutable(sysroot::toHost(url.path()));
  std::vector<std::string> argvStrings{executable};
  argvStrings.insert(argvStrings.end(), configuration.arguments.begin(),
                     configuration.arguments.end());
  const std::string shownPath = url.path();

  std::thread([argvStrings, executable, shownPath, completion = std::move(completion)]() mutable {
    std::vector<char*> argv;
    for (auto& s : argvStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    // Nothing the updater inherited, such as a pipe a parent reads to its end, is kept open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

    pid_t pid = -1;
    const int rc =
        ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
      completion(std::nullopt, Error::fromErrno(rc, "could not open \"" + shownPath + "\""));
    } else {
      completion(RunningApplication{pid, std::nullopt}, std::nullopt);
    }
  }).detach();
}

}  // namespace platform
