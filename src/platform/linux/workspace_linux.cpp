// Running applications and opening applications on a Linux host: a process whose executable
// lies in the Contents/MacOS folder of a "*.app" bundle is a running application.
#include "platform/workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/linux/host_linux.h"
#include "platform/linux/open_flags_linux.h"
#include "platform/linux/sysroot_linux.h"
#include "platform/posix/file_descriptor.h"
#include "platform/posix/spawn_posix.h"
#include "platform/text.h"

namespace platform {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

/// The ids of the processes in /proc, handed out in batches to the threads that read their
/// executables while the listing goes on: listing /proc takes about as long as reading every
/// executable link over eight threads, and the two overlap (measured in bench/).
class ProcessIds {
 public:
  static constexpr size_t kBatch = 32;

  /// Lists /proc at `procFd`, handing out each batch as it comes, and then says that no more
  /// come.
  void list(int procFd) {
    std::vector<int> batch;
    batch.reserve(kBatch);
    if (const posix::ScopedDir dir = posix::openDirectoryStream(procFd)) {
      while (const dirent* entry = ::readdir(dir.get())) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*entry->d_name == '\0' || *end != '\0' || pid <= 0) continue;
        batch.push_back(static_cast<int>(pid));
        if (batch.size() == kBatch) hand(batch);
      }
    }
    hand(batch);
    {
      const std::lock_guard<std::mutex> hold(lock_);
      listed_ = true;
    }
    ready_.notify_all();
  }

  /// Puts the next batch into `batch`; false once every id listed has been taken.
  bool take(std::vector<int>& batch) {
    std::unique_lock<std::mutex> hold(lock_);
    ready_.wait(hold, [&] { return next_ < pids_.size() || listed_; });
    if (next_ >= pids_.size()) return false;
    const size_t end = std::min(pids_.size(), next_ + kBatch);
    batch.assign(pids_.begin() + static_cast<std::ptrdiff_t>(next_),
                 pids_.begin() + static_cast<std::ptrdiff_t>(end));
    next_ = end;
    return true;
  }

 private:
  void hand(std::vector<int>& batch) {
    if (batch.empty()) return;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      pids_.insert(pids_.end(), batch.begin(), batch.end());
    }
    batch.clear();
    ready_.notify_one();
  }

  std::mutex lock_;
  std::condition_variable ready_;
  std::vector<int> pids_;  ///< guarded by lock_
  size_t next_ = 0;        ///< the first id not taken; guarded by lock_
  bool listed_ = false;    ///< guarded by lock_
};

struct Candidate {
  int pid;
  std::string executable;  ///< host path
};

/// The processes handed out by `ids` whose executable could lie in a bundle, with that
/// executable. Almost none qualify, so only their paths are kept.
void findCandidates(int procFd, ProcessIds& ids, std::vector<Candidate>& found) {
  std::vector<int> batch;
  batch.reserve(ProcessIds::kBatch);
  char link[32];
  char buffer[PATH_MAX];
  while (ids.take(batch)) {
    for (const int pid : batch) {
      std::snprintf(link, sizeof link, "%d/exe", pid);
      const ssize_t n = ::readlinkat(procFd, link, buffer, sizeof buffer - 1);
      if (n <= 0) continue;  // a kernel thread, or a process that ended meanwhile
      std::string_view path(buffer, static_cast<size_t>(n));
      if (path.find("/Contents/MacOS/") == std::string_view::npos) continue;
      // An application whose bundle was replaced while it ran is still that application.
      if (path.size() > kDeletedSuffix.size() &&
          path.substr(path.size() - kDeletedSuffix.size()) == kDeletedSuffix) {
        path.remove_suffix(kDeletedSuffix.size());
      }
      found.push_back({pid, std::string(path)});
    }
  }
}

/// Reading a process's executable link costs a few microseconds in the kernel, which adds up
/// to milliseconds on a busy machine; a few threads share that out. One per few hundred
/// processes (the kernel's count of tasks, threads included, stands in for them before the
/// listing), within the processors we may run on (linux_host::processorWorkers()).
unsigned scanThreads() {
  constexpr size_t kPerThread = 250;
  struct sysinfo info {};
  const size_t tasks = ::sysinfo(&info) == 0 ? info.procs : kPerThread * linux_host::kMaxWorkers;
  const size_t wanted = tasks / kPerThread + 1;
  return static_cast<unsigned>(std::min<size_t>(wanted, linux_host::processorWorkers()));
}

}  // namespace

std::vector<RunningApplication> Workspace::runningApplications() const {
  std::vector<RunningApplication> apps;
  const posix::ScopedFd proc(::open("/proc", linux_host::kOpenFolderThroughLink));
  if (!proc.valid()) return apps;
  const int procFd = proc.get();

  ProcessIds ids;
  std::vector<std::vector<Candidate>> found(scanThreads());
  std::vector<std::thread> helpers;
  try {
    for (size_t i = 1; i < found.size(); ++i) {
      helpers.emplace_back(findCandidates, procFd, std::ref(ids), std::ref(found[i]));
    }
  } catch (const std::system_error&) {
    // Fewer threads only make the snapshot slower.
  }
  ids.list(procFd);
  findCandidates(procFd, ids, found[0]);
  for (auto& helper : helpers) helper.join();

  std::map<std::string, std::string> names;  // display name per bundle, read once per snapshot
  for (const auto& part : found) {
    for (const auto& candidate : part) {
      const auto bundleHost = linux_host::bundleOfExecutable(candidate.executable);
      // Only applications inside the system root are part of the desktop the updater sees, and
      // their Info.plist is read there: the bundle is anyone's, and a link in it leads no
      // further than the root.
      const auto bundle = bundleHost ? linux_host::sysroot::fromHost(*bundleHost) : std::nullopt;
      if (!bundle) continue;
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
  const auto resolved = linux_host::sysroot::resolve(inRoot);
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
