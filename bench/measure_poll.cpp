// One poll of the running applications among many processes, against a bare scan of /proc;
// and the time from the application's exit to the updater's "is terminated" line.
#include "bench_measures.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_number.h"
#include "platform/posix/spawn_posix.h"
#include "platform/workspace.h"

extern char** environ;

namespace bench {
namespace {

/// The least any poll must do: list /proc and read each process's executable link.
void bareScan() {
  DIR* dir = ::opendir("/proc");
  if (!dir) return;
  char target[4096];
  char link[300];
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::snprintf(link, sizeof link, "%s/exe", e->d_name);
    (void)::readlinkat(::dirfd(dir), link, target, sizeof target);
  }
  ::closedir(dir);
}

/// The environment of this process with `extra` over it, as "NAME=value" strings.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (extra.count(entry.substr(0, entry.find('='))) == 0) out.push_back(entry);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

pid_t start(const std::string& program, const std::vector<std::string>& env, int output) {
  platform::posix::SpawnOptions options;
  if (output >= 0) options.output = platform::posix::ChildStream::descriptor(output);
  options.environment = &env;
  pid_t pid = -1;
  const int rc = platform::posix::spawnProcess(program, {program}, options, pid);
  if (rc != 0) throw std::runtime_error("could not start " + program + ": " + std::strerror(rc));
  return pid;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

/// Lines of a pipe as they come, each with the moment it was read.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  /// The next line and when it came; nothing at the end or after `limit` seconds.
  std::optional<std::pair<std::string, Clock::time_point>> next(double limit) {
    const auto until = Clock::now() + std::chrono::duration<double>(limit);
    for (;;) {
      if (const size_t nl = partial_.find('\n'); nl != std::string::npos) {
        std::string line = partial_.substr(0, nl);
        partial_.erase(0, nl + 1);
        return std::make_pair(std::move(line), at_);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{fd_, POLLIN, 0};
      const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char buffer[4096];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      at_ = Clock::now();
      partial_.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string partial_;
  Clock::time_point at_;
};

/// One run of the updater at `updater` while the installed application runs: the application
/// is killed `delay` seconds after the first "is running" line, in the updater's pause. The
/// seconds from that kill to the "is terminated" line, or nothing when the run did not go so.
std::optional<double> quitDuringThePause(Suite& s, const std::string& updater, double delay) {
  const std::string app = s.installed() + "/Contents/MacOS/OrbisaMessenger";
  const std::string record = s.o.dir + "/quit.record";
  const std::string relaunched = s.o.dir + "/quit.relaunched";
  ::unlink(record.c_str());
  ::unlink(relaunched.c_str());
  const pid_t appPid = start(
      app,
      environmentWith(
          {{"UPDATER_SYSROOT", s.root()}, {"DEMO_APP_STAY", "60"}, {"DEMO_APP_RECORD", record}}),
      -1);
  // Running the application's program once it has written its record.
  for (const auto until = Clock::now() + std::chrono::seconds(10);
       !exists(record) && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  // The application the run opens at its end records where it started, and ends at once.
  const pid_t run = start(
      updater,
      environmentWith(
          {{"UPDATER_SYSROOT", s.root()}, {"DEMO_APP_STARTED", relaunched}, {"DEMO_APP_STAY", ""}}),
      out[1]);
  ::close(out[1]);
  LineReader lines(out[0]);
  std::optional<double> took;
  std::optional<Clock::time_point> quit;
  while (auto line = lines.next(30)) {
    if (!quit && line->first == "OrbisaMessenger is running") {
      std::this_thread::sleep_until(line->second + std::chrono::duration<double>(delay));
      ::kill(appPid, SIGKILL);
      quit = Clock::now();
    } else if (line->first == "OrbisaMessenger is terminated") {
      if (quit) took = std::chrono::duration<double>(line->second - *quit).count();
      break;
    }
  }
  ::kill(appPid, SIGKILL);
  reap(appPid);
  while (lines.next(30)) {
  }
  ::close(out[0]);
  reap(run);
  // What it opened must be gone before the next run looks for the application.
  int opened = 0;
  for (const auto until = Clock::now() + std::chrono::seconds(10);
       opened == 0 && Clock::now() < until;) {
    const std::string text = readText(relaunched);
    std::string_view rest(text);
    if (!text.empty() && text.back() == '\n') opened = takeNumber<int>(rest).value_or(0);
    if (opened == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (opened == 0 || !waitUntilEnded(opened, 10)) {
    s.fail("quit during the pause: the relaunched application did not end");
  }
  return took;
}

}  // namespace

void measurePoll(Suite& s, int crowd) {
  const platform::Workspace workspace;
  std::vector<double> ours, bare;
  size_t seen = 0;
  for (int i = 0; i < 41; ++i) {
    auto start = Clock::now();
    seen = workspace.runningApplications().size();
    ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    start = Clock::now();
    bareScan();
    bare.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(ours.begin(), ours.end());
  s.table.add({"one poll of the running applications among " + std::to_string(crowd) +
                   " extra processes (" + std::to_string(seen) + " apps seen; worst " +
                   seconds(ours.back()) + ") vs bare /proc scan",
               seconds(median(ours)), seconds(median(bare)),
               fmt("%.2f", median(ours) / median(bare)), "-", "-"});
}

void measureQuitToTerminated(Suite& s, int crowd) {
  // The installed application: the demo program alone in its bundle, named after the folder.
  makeFolders(s.installed() + "/Contents/MacOS");
  runChecked({"/bin/cp", "--", s.demoApp, s.installed() + "/Contents/MacOS/OrbisaMessenger"});
  const std::string ours = s.root() + "/Applications/Updater.app/Contents/MacOS/Updater";
  // BENCH_UPDATER_BEFORE: another build's Updater.app, run in turn with ours for the figure
  // before a change.
  std::string before;
  if (const char* other = std::getenv("BENCH_UPDATER_BEFORE"); other && *other) {
    makeFolders(s.root() + "/Applications/Before");
    runChecked({"/bin/cp", "-a", "--", other, s.root() + "/Applications/Before/"});
    before = s.root() + "/Applications/Before/Updater.app/Contents/MacOS/Updater";
  }
  constexpr int kRuns = 21;
  std::mt19937_64 random(s.o.seed);
  std::uniform_real_distribution<double> moment(0.05, 0.95);
  std::vector<double> after, old;
  int missed = 0;
  for (int i = 0; i < kRuns; ++i) {
    // Both sides quit at the same moment of their pause; which goes first alternates.
    const double delay = moment(random);
    for (int side = 0; side < (before.empty() ? 1 : 2); ++side) {
      const bool oursNow = before.empty() || side == i % 2;
      const auto took = quitDuringThePause(s, oursNow ? ours : before, delay);
      if (!took) {
        ++missed;
      } else {
        (oursNow ? after : old).push_back(*took);
      }
    }
  }
  removeTree(s.installed());
  removeTree(s.root() + "/Applications/Before");
  if (missed > 0) s.fail(std::to_string(missed) + " runs did not log both lines around the quit");
  std::sort(after.begin(), after.end());
  const std::string worst = after.empty() ? "-" : seconds(after.back());
  s.table.add(
      {"from the application's exit (killed at a random moment of the pause) to the "
       "\"is terminated\" line among " +
           std::to_string(crowd) + " extra processes, median of " + std::to_string(after.size()) +
           " (worst " + worst + ")" +
           (old.empty() ? "" : ", against the updater before the change"),
       seconds(median(after)), old.empty() ? "-" : seconds(median(old)),
       old.empty() ? "-" : fmt("%.3f", median(after) / median(old)), "-", "-"});
}

}  // namespace bench
