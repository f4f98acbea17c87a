// Running applications and opening applications on a Linux host: a process whose executable
// lies in the Contents/MacOS folder of a "*.app" bundle is a running application.
#include "platform/workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include "platform/linux/host_linux.h"
#include "platform/linux/sysroot.h"
#include "platform/posix/file_descriptor.h"
#include "platform/posix/spawn_posix.h"
#include "platform/text.h"

namespace platform {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

/// Ids of the processes listed in /proc.
std::vector<int> processIds(int procFd) {
  std::vector<int> pids;
  const posix::ScopedDir dir = posix::openDirectoryStream(procFd);
  if (!dir) return pids;
  while (const dirent* entry = ::readdir(dir.get())) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*entry->d_name != '\0' && *end == '\0' && pid > 0) pids.push_back(static_cast<int>(pid));
  }
  return pids;
}

struct Candidate {
  int pid;
  std::string executable;  ///< host path
};

/// The processes among `pids` whose executable could lie in a bundle, with that executable.
/// Almost none qualify, so only their paths are kept.
void findCandidates(int procFd, const std::vector<int>& pids, std::atomic<size_t>& next,
                    std::vector<Candidate>& found) {
  constexpr size_t kBatch = 64;
  char link[32];
  char buffer[PATH_MAX];
  for (size_t at; (at = next.fetch_add(kBatch, std::memory_order_relaxed)) < pids.size();) {
    for (const size_t end = std::min(pids.size(), at + kBatch); at < end; ++at) {
      std::snprintf(link, sizeof link, "%d/exe", pids[at]);
      const ssize_t n = ::readlinkat(procFd, link, buffer, sizeof buffer - 1);
      if (n <= 0) continue;  // a kernel thread, or a process that ended meanwhile
      std::string_view path(buffer, static_cast<size_t>(n));
      if (path.find("/Contents/MacOS/") == std::string_view::npos) continue;
      // An application whose bundle was replaced while it ran is still that application.
      if (path.size() > kDeletedSuffix.size() &&
          path.substr(path.size() - kDeletedSuffix.size()) == kDeletedSuffix) {
        path.remove_suffix(kDeletedSuffix.size());
      }
      found.push_back({pids[at], std::string(path)});
    }
  }
}

/// Reading a process's executable link costs a few microseconds in the kernel, which adds up
/// to milliseconds on a busy machine; a few threads share that out. One per few hundred
/// processes, within the processors we may run on.
unsigned scanThreads(size_t processes) {
  constexpr size_t kPerThread = 250;
  constexpr unsigned kMaxThreads = 8;
  const size_t wanted = processes / kPerThread + 1;
  return static_cast<unsigned>(
      std::min<size_t>(wanted, std::clamp(linux_host::usableProcessors(), 1u, kMaxThreads)));
}

}  // namespace

std::vector<RunningApplication> Workspace::runningApplications() const {
  std::vector<RunningApplication> apps;
  const posix::ScopedFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc.valid()) return apps;
  const int procFd = proc.get();
  const std::vector<int> pids = processIds(procFd);

  std::atomic<size_t> next{0};
  std::vector<std::vector<Candidate>> found(scanThreads(pids.size()));
  std::vector<std::thread> helpers;
  try {
    for (size_t i = 1; i < found.size(); ++i) {
      helpers.emplace_back(findCandidates, procFd, std::cref(pids), std::ref(next),
                           std::ref(found[i]));
    }
  } catch (const std::system_error&) {
    // Fewer threads only make the snapshot slower.
  }
  findCandidates(procFd, pids, next, found[0]);
  for (auto& helper : helpers) helper.join();

  std::map<std::string, std::string> names;  // display name per bundle, read once per snapshot
  for (const auto& part : found) {
    for (const auto& candidate : part) {
      const auto bundle = linux_host::bundleOfExecutable(candidate.executable);
      // Only applications inside the system root are part of the desktop the updater sees.
      if (!bundle || !sysroot::fromHost(*bundle)) continue;
      auto known = names.find(*bundle);
      if (known == names.end()) {
        known = names.emplace(*bundle, linux_host::bundleDisplayName(*bundle)).first;
      }
      apps.push_back({candidate.pid, known->second});
    }
  }
  std::sort(apps.begin(), apps.end(),
            [](const auto& a, const auto& b) { return a.processIdentifier < b.processIdentifier; });
  return apps;
}

void Workspace::openApplication(const FileURL& url, const OpenConfiguration& configuration,
                                OpenCompletion completion) const {
  // Argument 0 is the executable as the application would see it, inside the root; what is
  // started is that item with every link on the way resolved inside the root, so that no link
  // in the installed bundle (or the bundle itself being one) leads out of the root.
  const std::string inRoot = linux_host::bundleExecutable(url.path());
  const auto resolved = sysroot::resolve(inRoot);
  const std::string executable = resolved ? resolved.value() : std::string();
  std::vector<std::string> argv{inRoot};
  argv.insert(argv.end(), configuration.arguments.begin(), configuration.arguments.end());
  const std::string& shownPath = url.path();
  const int resolveError = resolved ? 0 : resolved.error().code().value();

  std::thread([argv, executable, shownPath, resolveError,
               completion = std::move(completion)]() mutable {
    // An opened application starts as if from the desktop: all three standard streams on the
    // null device, nothing else the updater holds (a pipe a parent reads to its end), a
    // session of its own, every signal at its default and none blocked, whatever the updater
    // ignores or blocks.
    posix::SpawnOptions options;
    options.group = posix::SpawnOptions::Group::kOwnSession;
    options.pristineSignals = true;
    pid_t pid = -1;
    const int rc =
        resolveError != 0 ? resolveError : posix::spawnProcess(executable, argv, options, pid);
    if (rc != 0) {
      completion(std::nullopt, Error::fromErrno(rc, "could not open " + text::quoted(shownPath)));
    } else {
      completion(RunningApplication{pid, std::nullopt}, std::nullopt);
    }
  }).detach();
}

}  // namespace platform
