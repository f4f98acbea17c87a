// Workspace on the Linux host: running applications found through /proc, waiting for
// processes to end, and opening an application bundle as a detached process.
#include "platform/workspace.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "files.h"
#include "lines.h"
#include "platform/posix/file_descriptor.h"
#include "plist_text.h"
#include "process.h"
#include "process_root.h"
#include "temp_dir.h"
#include "unit_root.h"
#include "wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::FileURL;
using platform::RunningApplication;
using platform::Workspace;

std::optional<RunningApplication> listed(pid_t pid) {
  const auto apps = Workspace().runningApplications();
  const auto it = std::find_if(apps.begin(), apps.end(),
                               [&](const auto& app) { return app.processIdentifier == pid; });
  if (it == apps.end()) return std::nullopt;
  return *it;
}

std::string binaryPlist(const std::map<std::string, std::string>& strings) {
  plist_t dict = plist_new_dict();
  for (const auto& [key, value] : strings)
    plist_dict_set_item(dict, key.c_str(), plist_new_string(value.c_str()));
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(dict, &bytes, &length);
  std::string out(bytes, length);
  plist_to_bin_free(bytes);
  plist_free(dict);
  return out;
}

/// Lays out `bundleHost` (a host path) around a copy of `program` at Contents/MacOS/`exe`,
/// with `info` as its Info.plist unless that is nothing. Returns the executable's host path.
std::string makeBundle(const std::string& bundleHost, const std::string& exe,
                       const std::optional<std::string>& info,
                       const std::string& program = DEMO_APP_PATH) {
  fs::create_directories(bundleHost + "/Contents/MacOS");
  if (info) testsupport::writeFile(bundleHost + "/Contents/Info.plist", *info, 0644);
  std::string executable = bundleHost + "/Contents/MacOS/" + exe;
  testsupport::copyFile(program, executable);
  return executable;
}

/// The demo application at `hostExecutable`, staying up a minute; it records its arguments
/// in `record` first, which tells that it is running the program.
testsupport::Child startDemo(const std::string& hostExecutable, const std::string& record) {
  testsupport::SpawnOptions options;
  options.environment = testsupport::EnvironmentMode::kExactly;
  return testsupport::Child({hostExecutable},
                            {{"DEMO_APP_STAY", "60"}, {"DEMO_APP_RECORD", record}}, options);
}

/// A host folder outside the root whose name starts with the root's name.
class SiblingOfRoot {
 public:
  SiblingOfRoot() : path_(testsupport::processRoot() + "2") { fs::create_directories(path_); }
  ~SiblingOfRoot() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(RunningApplicationsTest, AnApplicationInsideTheRootIsListedUntilItEnds) {
  testsupport::RootTempDir dir("/Applications");
  const auto exe = makeBundle(
      dir.host("OrbisaMessenger.app"), "OrbisaMessenger",
      testsupport::dictPlist(testsupport::plistString("CFBundleName", "OrbisaMessenger")));
  auto child = startDemo(exe, dir.host("record"));
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(testsupport::waitUntil([&] { return listed(child.pid()).has_value(); }, 10s));
  EXPECT_EQ(listed(child.pid())->localizedName, "OrbisaMessenger");

  ASSERT_TRUE(child.stop());
  const auto apps = Workspace().runningApplications();
  EXPECT_TRUE(std::none_of(apps.begin(), apps.end(), [&](const auto& app) {
    return app.localizedName == "OrbisaMessenger";
  }));
}

TEST(RunningApplicationsTest, TheDisplayNameComesFromInfoPlistElseFromTheFolder) {
  struct Case {
    std::string folder;
    std::optional<std::string> info;
    std::string expected;
  };
  const Case cases[] = {
      {"Both.app",
       testsupport::dictPlist(testsupport::plistString("CFBundleName", "Plain Name") +
                              testsupport::plistString("CFBundleDisplayName", "Shown Name")),
       "Shown Name"},
      {"NameOnly.app",
       testsupport::dictPlist(testsupport::plistString("CFBundleName", "Plain Name")),
       "Plain Name"},
      {"Binary.app",
       binaryPlist({{"CFBundleDisplayName", "Binary Shown"}, {"CFBundleName", "Binary Plain"}}),
       "Binary Shown"},
      {"WrongKind.app",
       testsupport::dictPlist("\t<key>CFBundleDisplayName</key>\n\t<integer>7</integer>\n" +
                              testsupport::plistString("CFBundleName", "Plain Name")),
       "Plain Name"},
      {"Unnamed.app",
       testsupport::dictPlist(testsupport::plistString("CFBundleIdentifier", "x.y.z")), "Unnamed"},
      {"NoInfo.app", std::nullopt, "NoInfo"},
      {"Broken.app", std::string("<plist><dict><key>CFBundleName</key><string>Bro"), "Broken"},
      {"Empty.app", std::string(), "Empty"},
      {"Dotted.Name 2.0.app", std::nullopt, "Dotted.Name 2.0"},
      {"Caf\xC3\xA9.app", std::nullopt, "Caf\xC3\xA9"},
      {"Accented.app",
       testsupport::dictPlist(
           testsupport::plistString("CFBundleName", "R\xC3\xA9sum\xC3\xA9 & Co")),
       "R\xC3\xA9sum\xC3\xA9 & Co"},
  };
  testsupport::RootTempDir dir("/Applications");
  std::vector<testsupport::Child> children;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto exe = makeBundle(dir.host(cases[i].folder), "exec", cases[i].info);
    children.push_back(startDemo(exe, dir.host("record-" + std::to_string(i))));
  }
  const auto allListed = [&] {
    const auto apps = Workspace().runningApplications();
    return std::all_of(children.begin(), children.end(), [&](const auto& child) {
      return std::any_of(apps.begin(), apps.end(),
                         [&](const auto& app) { return app.processIdentifier == child.pid(); });
    });
  };
  EXPECT_TRUE(testsupport::waitUntil(allListed, 10s));
  const auto apps = Workspace().runningApplications();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].folder);
    const auto it = std::find_if(apps.begin(), apps.end(), [&](const auto& app) {
      return app.processIdentifier == children[i].pid();
    });
    ASSERT_NE(it, apps.end());
    EXPECT_EQ(it->localizedName, cases[i].expected);
  }
}

TEST(RunningApplicationsTest, ProcessesOutsideABundleOrOutsideTheRootHaveNoName) {
  testsupport::RootTempDir dir("/Applications");
  SiblingOfRoot sibling;
  const auto info = testsupport::dictPlist(testsupport::plistString("CFBundleName", "Intruder"));
  struct Case {
    const char* why;
    std::string executable;
  };
  fs::create_directories(dir.host("bin"));
  fs::create_directories(dir.host("Deep.app/Contents/MacOS/sub"));
  fs::create_directories(dir.host("NotMacOS.app/Contents"));
  const Case cases[] = {
      {"outside the root, sibling named like it",
       makeBundle(sibling.path() + "/Applications/Outside.app", "exec", info)},
      {"not a bundle", dir.host("bin/plain")},
      {"not a .app bundle", makeBundle(dir.host("Plugin.bundle"), "exec", info)},
      {"below Contents/MacOS", dir.host("Deep.app/Contents/MacOS/sub/exec")},
      {"not in Contents/MacOS", dir.host("NotMacOS.app/Contents/exec")},
      {"bundle name is only .app", makeBundle(dir.host(".app"), "exec", info)},
  };
  testsupport::copyFile(DEMO_APP_PATH, dir.host("bin/plain"));
  testsupport::copyFile(DEMO_APP_PATH, dir.host("Deep.app/Contents/MacOS/sub/exec"));
  testsupport::copyFile(DEMO_APP_PATH, dir.host("NotMacOS.app/Contents/exec"));
  testsupport::writeFile(dir.host("Deep.app/Contents/Info.plist"), info, 0644);
  testsupport::writeFile(dir.host("NotMacOS.app/Contents/Info.plist"), info, 0644);

  std::vector<testsupport::Child> children;
  for (size_t i = 0; i < std::size(cases); ++i) {
    children.push_back(startDemo(cases[i].executable, dir.host("record-" + std::to_string(i))));
  }
  // Once each has written its record it runs the program at its path.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].why);
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return fs::exists(dir.host("record-" + std::to_string(i))); }, 10s));
  }
  const auto apps = Workspace().runningApplications();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].why);
    const auto it = std::find_if(apps.begin(), apps.end(), [&](const auto& app) {
      return app.processIdentifier == children[i].pid();
    });
    const auto name = it == apps.end() ? std::nullopt : it->localizedName;
    EXPECT_FALSE(name.has_value()) << "listed as " << name.value_or("");
  }
}

TEST(RunningApplicationsTest, AnApplicationWhoseExecutableWasReplacedIsStillListed) {
  testsupport::RootTempDir dir("/Applications");
  const auto exe = makeBundle(
      dir.host("OrbisaMessenger.app"), "OrbisaMessenger",
      testsupport::dictPlist(testsupport::plistString("CFBundleName", "OrbisaMessenger")));
  auto child = startDemo(exe, dir.host("record"));
  ASSERT_TRUE(testsupport::waitUntil([&] { return listed(child.pid()).has_value(); }, 10s));
  // A new version's executable takes the old one's place while the old one runs.
  ASSERT_EQ(::unlink(exe.c_str()), 0);
  testsupport::copyFile(DEMO_APP_PATH, exe);
  const auto app = listed(child.pid());
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->localizedName, "OrbisaMessenger");
}

// Reading an Info.plist that is a folder fails; that must not take the snapshot down.
TEST(RunningApplicationsTest, ABundleWhoseInfoPlistIsAFolderIsNamedAfterItsFolder) {
  testsupport::RootTempDir dir("/Applications");
  const auto exe = makeBundle(dir.host("Odd.app"), "exec", std::nullopt);
  fs::create_directories(dir.host("Odd.app/Contents/Info.plist"));
  auto child = startDemo(exe, dir.host("record"));
  ASSERT_TRUE(testsupport::waitUntil([&] { return fs::exists(dir.host("record")); }, 10s));
  std::vector<RunningApplication> apps;
  ASSERT_NO_THROW(apps = Workspace().runningApplications());
  const auto it = std::find_if(apps.begin(), apps.end(), [&](const auto& app) {
    return app.processIdentifier == child.pid();
  });
  ASSERT_NE(it, apps.end());
  EXPECT_EQ(it->localizedName, "Odd");
}

/// A folder on the host outside the root, and the folder at the same path inside the root;
/// both go when this goes.
class OutsideAndInside {
 public:
  OutsideAndInside() : inside_(testsupport::hostPath(outside_.path().string())) {
    fs::create_directories(inside_);
  }
  ~OutsideAndInside() {
    std::error_code ec;
    fs::remove_all(inside_, ec);
  }
  /// The host path of the folder outside, which is also the path inside the root of the other.
  const fs::path& outside() const { return outside_.path(); }
  const fs::path& inside() const { return inside_; }

 private:
  testsupport::TempDir outside_;
  fs::path inside_;
};

// A running application is anyone's bundle: its Info.plist is read inside the root (a link
// leads no further than the root: a file outside never names it) and within the reader's size
// limit (a sparse file of gigabytes is not read); what cannot be read leaves the folder's name.
TEST(RunningApplicationsTest, AnInfoPlistIsReadInsideTheRootAndWithinItsLimit) {
  testsupport::RootTempDir dir("/Applications");
  OutsideAndInside there;
  const auto named = [](const char* name) {
    return testsupport::dictPlist(testsupport::plistString("CFBundleName", name));
  };
  // Only outside: a root-only file of the host, say.
  testsupport::writeFile(there.outside() / "only/Info.plist", named("Outside"), 0644);
  // Outside, and at the same path inside the root.
  testsupport::writeFile(there.outside() / "both/Info.plist", named("Outside"), 0644);
  testsupport::writeFile(there.inside() / "both/Info.plist", named("Inside"), 0644);
  std::string up;
  for (int i = 0; i < 64; ++i) up += "../";
  struct Case {
    const char* folder;
    std::string link;  ///< what Contents/Info.plist links to; empty: a sparse file
    std::string expected;
  };
  const Case cases[] = {
      {"AbsoluteOut.app", (there.outside() / "only/Info.plist").string(), "AbsoluteOut"},
      {"ClimbingOut.app", up + (there.outside() / "only/Info.plist").string(), "ClimbingOut"},
      {"AbsoluteIn.app", (there.outside() / "both/Info.plist").string(), "Inside"},
      {"ClimbingIn.app", up + (there.outside() / "both/Info.plist").string(), "Inside"},
      {"Huge.app", "", "Huge"},
  };
  std::vector<testsupport::Child> children;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto exe = makeBundle(dir.host(c.folder), "exec", std::nullopt);
    const fs::path info = dir.host(c.folder) + "/Contents/Info.plist";
    if (c.link.empty()) {
      testsupport::writeFile(info, "");
      fs::resize_file(info, uint64_t{3} << 30);
    } else {
      fs::create_symlink(c.link, info);
    }
    children.push_back(startDemo(exe, dir.host("record-" + std::to_string(i))));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return fs::exists(dir.host("record-" + std::to_string(i))); }, 10s));
  }
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  std::vector<RunningApplication> apps;
  ASSERT_NO_THROW(apps = Workspace().runningApplications());
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].folder);
    const auto it = std::find_if(apps.begin(), apps.end(), [&](const auto& app) {
      return app.processIdentifier == children[i].pid();
    });
    ASSERT_NE(it, apps.end());
    EXPECT_EQ(it->localizedName, cases[i].expected);
  }
  // The snapshot never held the sparse file: the process's peak memory (KiB) barely moved.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64L * 1024);
}

// ---------------------------------------------------------------------------------------------
// waitForTermination

using platform::TerminationWait;

/// Children of the test that stay until told to end: each blocks reading a pipe of its own and
/// exits once a byte comes. Killed and reaped when this goes.
class HeldChildren {
 public:
  explicit HeldChildren(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
      const pid_t pid = ::fork();
      if (pid == 0) {
        char byte = 0;
        while (::read(fds[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
      }
      ::close(fds[0]);
      if (pid < 0) {
        ::close(fds[1]);
        throw std::runtime_error("fork failed");
      }
      tell_.emplace_back(fds[1]);
      children_.push_back(testsupport::Child::adopt(pid));
    }
  }

  int pid(size_t i) const { return children_[i].pid(); }

  /// Tells child `i` to end and returns once it has, leaving it unreaped (a zombie).
  bool end(size_t i) {
    const char byte = 'x';
    if (::write(tell_[i].get(), &byte, 1) != 1) return false;
    return testsupport::waitUntil(
        [&] {
          siginfo_t info{};
          return ::waitid(P_PID, static_cast<id_t>(pid(i)), &info, WEXITED | WNOHANG | WNOWAIT) ==
                     0 &&
                 info.si_pid == pid(i);
        },
        20s);
  }

  /// Tells child `i` to end and reaps it: its number no longer names a process.
  bool reap(size_t i) { return end(i) && children_[i].wait(20s).has_value(); }

 private:
  std::vector<platform::posix::ScopedFd> tell_;
  std::vector<testsupport::Child> children_;
};

/// The system call thread `tid` of this process is blocked in, when it is blocked in one.
std::optional<long> blockedIn(pid_t tid) {
  const auto text = testsupport::readFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
  if (!text || text->empty() || !std::isdigit(static_cast<unsigned char>((*text)[0]))) {
    return std::nullopt;  // running, or not reported by this kernel
  }
  return std::stol(*text);
}

/// What each process of a wait is when the wait begins.
enum class Kind {
  kStays,    ///< runs throughout
  kEnded,    ///< has ended, not reaped yet
  kReaped,   ///< has ended and been reaped: its number names nothing
  kNoNumber  ///< 0, which never names a process
};

struct WaitCase {
  const char* name;
  std::vector<Kind> processes;
  double seconds;  ///< long where the wait must not run out, short where it must
  TerminationWait expected;
};
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class WaitForTermination : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WaitForTermination, SaysWhyItEnded) {
  const auto& c = GetParam();
  HeldChildren children(c.processes.size());
  std::vector<int> pids;
  for (size_t i = 0; i < c.processes.size(); ++i) {
    switch (c.processes[i]) {
      case Kind::kStays: break;
      case Kind::kEnded: ASSERT_TRUE(children.end(i)); break;
      case Kind::kReaped: ASSERT_TRUE(children.reap(i)); break;
      case Kind::kNoNumber: break;
    }
    pids.push_back(c.processes[i] == Kind::kNoNumber ? 0 : children.pid(i));
  }
  EXPECT_EQ(Workspace().waitForTermination(pids, c.seconds), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitForTermination,
    ::testing::Values(
        WaitCase{"NothingToWaitFor", {}, 60, TerminationWait::kTerminated},
        WaitCase{"AllEndedAlready", {Kind::kEnded, Kind::kEnded}, 60, TerminationWait::kTerminated},
        WaitCase{"OneStays", {Kind::kStays}, 0.05, TerminationWait::kIntervalOver},
        // The wait is for all of them, not for the first to end.
        WaitCase{
            "OneOfTwoEnded", {Kind::kEnded, Kind::kStays}, 0.05, TerminationWait::kIntervalOver},
        WaitCase{"GoneAlready", {Kind::kReaped}, 0.05, TerminationWait::kNotWatched},
        // One that cannot be watched could end unseen: the others' ends do not cut it short.
        WaitCase{"GoneAlreadyBesideOneThatEnded",
                 {Kind::kEnded, Kind::kReaped},
                 0.05,
                 TerminationWait::kNotWatched},
        WaitCase{"NoProcessNumber", {Kind::kNoNumber}, 0.05, TerminationWait::kNotWatched}),
    [](const auto& info) { return std::string(info.param.name); });

// The wait is woken by the ends themselves: over a minute's interval it comes back as soon as
// the last of its processes ends while it waits.
TEST(WaitForTerminationTest, EndsWhenTheLastOneEndsWhileItWaits) {
  HeldChildren children(2);
  std::atomic<pid_t> waiter{0};
  std::optional<TerminationWait> result;
  std::thread wait([&] {
    waiter = ::gettid();
    result = Workspace().waitForTermination({children.pid(0), children.pid(1)}, 60);
  });
  const bool blocked =
      testsupport::waitUntil([&] { return waiter != 0 && blockedIn(waiter) == SYS_ppoll; }, 20s);
  EXPECT_TRUE(blocked) << "the wait never blocked in ppoll";
  EXPECT_TRUE(children.end(0));
  EXPECT_TRUE(children.end(1));
  wait.join();
  EXPECT_EQ(result, TerminationWait::kTerminated);
}

/// UPDATER_POLL_INTERVAL as `value` while this lives, then as it was.
class PollIntervalSetting {
 public:
  explicit PollIntervalSetting(const char* value) {
    if (const char* was = std::getenv(kName)) was_ = was;
    ::setenv(kName, value, 1);
  }
  ~PollIntervalSetting() {
    if (was_) {
      ::setenv(kName, was_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }
  PollIntervalSetting(const PollIntervalSetting&) = delete;
  PollIntervalSetting& operator=(const PollIntervalSetting&) = delete;

 private:
  static constexpr const char* kName = "UPDATER_POLL_INTERVAL";
  std::optional<std::string> was_;
};

struct ShortenedCase {
  const char* name;
  const char* setting;  ///< UPDATER_POLL_INTERVAL
  double seconds;       ///< what the caller asks for
};
void PrintTo(const ShortenedCase& c, std::ostream* os) { *os << c.name; }

class ShortenedWait : public ::testing::TestWithParam<ShortenedCase> {};

// The tests' setting shortens the wait, never lengthens it: for a process that stays, the
// shorter of the two is waited out (50 ms). The longer one is ten minutes, so a wait that took
// it would still be waiting after a minute; the process is then ended, which ends any wait.
TEST_P(ShortenedWait, RunsOutAtTheShorterOfTheTwo) {
  const auto& c = GetParam();
  HeldChildren children(1);
  const PollIntervalSetting setting(c.setting);
  std::atomic<bool> done{false};
  std::optional<TerminationWait> result;
  std::thread wait([&] {
    result = Workspace().waitForTermination({children.pid(0)}, c.seconds);
    done = true;
  });
  const bool ranOut = testsupport::waitUntil([&] { return done.load(); }, 60s);
  if (!ranOut) {
    EXPECT_TRUE(children.end(0));
  }
  wait.join();
  EXPECT_TRUE(ranOut) << "the wait took the longer interval";
  EXPECT_EQ(result, TerminationWait::kIntervalOver);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShortenedWait,
                         ::testing::Values(ShortenedCase{"ShortensALongerWait", "0.05", 600},
                                           ShortenedCase{"NeverLengthensAShorterOne", "600", 0.05}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// openApplication

struct OpenOutcome {
  int calls = 0;
  std::optional<RunningApplication> app;
  std::optional<platform::Error> error;
  bool onCallerThread = false;
  bool beforeOpenReturned = false;
};

/// Opens `bundle` and waits (bounded) for the completion, then a little more to see that it is
/// not called again.
OpenOutcome openAndWait(const std::string& bundle, const std::vector<std::string>& arguments) {
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    bool returned = false;
    OpenOutcome outcome;
  };
  const auto state = std::make_shared<State>();
  const auto caller = std::this_thread::get_id();
  platform::OpenConfiguration configuration;
  configuration.arguments = arguments;
  Workspace().openApplication(
      FileURL::fromPath(bundle), configuration,
      [state, caller](std::optional<RunningApplication> app, std::optional<platform::Error> error) {
        std::unique_lock<std::mutex> guard(state->lock);
        state->outcome.onCallerThread = std::this_thread::get_id() == caller;
        // On the caller's thread, openApplication has not returned yet; on another, it returns
        // unless it waits for this completion, when the minute runs out.
        state->outcome.beforeOpenReturned =
            state->outcome.onCallerThread
                ? !state->returned
                : !state->changed.wait_for(guard, 60s, [&] { return state->returned; });
        ++state->outcome.calls;
        state->outcome.app = std::move(app);
        state->outcome.error = std::move(error);
        state->changed.notify_all();
      });
  std::unique_lock<std::mutex> guard(state->lock);
  state->returned = true;
  state->changed.notify_all();
  state->changed.wait_for(guard, 30s, [&] { return state->outcome.calls > 0; });
  guard.unlock();
  std::this_thread::sleep_for(300ms);
  guard.lock();
  return state->outcome;
}

/// The record app_probe wrote for `pid`, as key and value pairs.
std::vector<std::pair<std::string, std::string>> probeRecord(pid_t pid) {
  const std::string path = unit::probeRecordDir() + "/" + std::to_string(pid);
  std::optional<std::string> bytes;
  testsupport::waitUntil([&] { return (bytes = testsupport::readFile(path)).has_value(); }, 20s);
  std::vector<std::pair<std::string, std::string>> fields;
  if (!bytes) {
    ADD_FAILURE() << "app_probe left no record at " << path;
    return fields;
  }
  const auto parts = testsupport::split(*bytes, '\0');
  for (size_t i = 0; i + 1 < parts.size(); i += 2) fields.emplace_back(parts[i], parts[i + 1]);
  return fields;
}

/// What the probe opened as `outcome.app` (which must be there) recorded, once it has ended:
/// the test fails when it does not end within 20 s.
std::vector<std::pair<std::string, std::string>> recordOnceEnded(const OpenOutcome& outcome) {
  auto app = testsupport::Child::adopt(outcome.app->processIdentifier);
  auto record = probeRecord(outcome.app->processIdentifier);
  EXPECT_TRUE(app.wait(20s).has_value());
  return record;
}

std::string field(const std::vector<std::pair<std::string, std::string>>& fields,
                  const std::string& key) {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return "<no " + key + ">";
}

std::vector<std::string> arguments(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields) {
    if (k == "arg") out.push_back(v);
  }
  return out;
}

TEST(OpenApplicationTest, RunsTheExecutableNamedInInfoPlistWithTheArguments) {
  testsupport::RootTempDir dir("/Applications");
  const std::string record =
      testsupport::hostPath("/tmp/OrbisaMessenger.arguments");  // the demo's default
  fs::remove(record);
  const std::string bundle = dir.host("Orbisa.app");
  makeBundle(
      bundle, "OrbisaMessenger",
      testsupport::dictPlist(testsupport::plistString("CFBundleExecutable", "OrbisaMessenger")));
  // The bundle's own name names a different program, which must not be the one run.
  makeBundle(bundle, "Orbisa", std::nullopt, testsupport::hostPath(unit::kAppProbe));

  const auto outcome = openAndWait(dir.path("Orbisa.app"), {"/bin", "two words", "Caf\xC3\xA9"});
  ASSERT_EQ(outcome.calls, 1);
  ASSERT_FALSE(outcome.error.has_value()) << outcome.error->localizedDescription();
  ASSERT_TRUE(outcome.app.has_value());
  auto app = testsupport::Child::adopt(outcome.app->processIdentifier);
  EXPECT_TRUE(testsupport::waitUntil([&] { return fs::exists(record); }, 20s));
  EXPECT_EQ(testsupport::readFile(record), "/bin\ntwo words\nCaf\xC3\xA9\n");
  EXPECT_TRUE(app.wait(20s).has_value());
  EXPECT_FALSE(
      fs::exists(unit::probeRecordDir() + "/" + std::to_string(outcome.app->processIdentifier)));
  fs::remove(record);
}

TEST(OpenApplicationTest, TheAppIsDetachedWithNullStreamsANewSessionAndTheEnvironment) {
  testsupport::RootTempDir dir("/Applications");
  makeBundle(dir.host("Probe.app"), "probe-exec",
             testsupport::dictPlist(testsupport::plistString("CFBundleExecutable", "probe-exec")),
             testsupport::hostPath(unit::kAppProbe));
  // A descriptor the updater holds without close-on-exec, such as the write end of a pipe its
  // parent reads to the end, must not reach the application.
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);

  const auto outcome = openAndWait(dir.path("Probe.app"), {"/bin"});
  ::close(leaked[0]);
  ::close(leaked[1]);
  ASSERT_EQ(outcome.calls, 1);
  ASSERT_TRUE(outcome.app.has_value());
  const auto record = recordOnceEnded(outcome);

  EXPECT_EQ(field(record, "fd0"), "/dev/null");
  EXPECT_EQ(field(record, "fd1"), "/dev/null");
  EXPECT_EQ(field(record, "fd2"), "/dev/null");
  EXPECT_EQ(field(record, "fd0-readable"), "1");
  EXPECT_EQ(field(record, "open-fds"), "0,1,2");
  EXPECT_EQ(field(record, "pid"), std::to_string(outcome.app->processIdentifier));
  EXPECT_EQ(field(record, "sid"), field(record, "pid")) << "not in a session of its own";
  EXPECT_EQ(field(record, "env"), unit::kEnvMark);
  const auto received = arguments(record);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1], "/bin");
}

TEST(OpenApplicationTest, TheAppStartsWithEverySignalAtItsDefaultAndNoneBlocked) {
  testsupport::RootTempDir dir("/Applications");
  makeBundle(dir.host("Probe.app"), "probe-exec",
             testsupport::dictPlist(testsupport::plistString("CFBundleExecutable", "probe-exec")),
             testsupport::hostPath(unit::kAppProbe));
  // What the updater ignores or blocks for itself, as it ignores SIGPIPE; the open's thread
  // inherits the mask of this one.
  const auto pipeWas = std::signal(SIGPIPE, SIG_IGN);
  const auto usr1Was = std::signal(SIGUSR1, SIG_IGN);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &oldMask);
  const auto outcome = openAndWait(dir.path("Probe.app"), {"/bin"});
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  (void)std::signal(SIGUSR1, usr1Was);
  (void)std::signal(SIGPIPE, pipeWas);

  ASSERT_TRUE(outcome.app.has_value());
  const auto record = recordOnceEnded(outcome);
  EXPECT_EQ(field(record, "sigign"), "0000000000000000");
  EXPECT_EQ(field(record, "sigblk"), "0000000000000000");
}

TEST(OpenApplicationTest, ArgumentsArriveUnchanged) {
  testsupport::RootTempDir dir("/Applications");
  makeBundle(dir.host("Probe.app"), "Probe", std::nullopt, testsupport::hostPath(unit::kAppProbe));
  const std::vector<std::string> sent = {"/bin",
                                         "two words",
                                         "'quotes' \"both\"",
                                         "$(echo no) `echo no` $HOME",
                                         "line\nfeed",
                                         "not UTF-8 \xFF\xC3\x28",
                                         "",
                                         "--flag=value"};
  // Without Info.plist the executable is named after the bundle.
  const auto outcome = openAndWait(dir.path("Probe.app"), sent);
  ASSERT_EQ(outcome.calls, 1);
  ASSERT_FALSE(outcome.error.has_value()) << outcome.error->localizedDescription();
  ASSERT_TRUE(outcome.app.has_value());
  const auto received = arguments(recordOnceEnded(outcome));
  ASSERT_EQ(received.size(), sent.size() + 1);
  EXPECT_EQ(std::vector<std::string>(received.begin() + 1, received.end()), sent);
}

// Argument 0 of the opened application lies inside the system root, like every other path the
// platform hands on (runChildProcess's argument 0, processArguments).
TEST(OpenApplicationTest, ArgumentZeroIsTheExecutablesPathInsideTheRoot) {
  testsupport::RootTempDir dir("/Applications");
  makeBundle(dir.host("Probe.app"), "Probe", std::nullopt, testsupport::hostPath(unit::kAppProbe));
  const auto outcome = openAndWait(dir.path("Probe.app"), {});
  ASSERT_TRUE(outcome.app.has_value());
  const auto received = arguments(recordOnceEnded(outcome));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], dir.path("Probe.app/Contents/MacOS/Probe"));
}

TEST(OpenApplicationTest, CompletesExactlyOnceOnAnotherThreadAfterReturning) {
  testsupport::RootTempDir dir("/Applications");
  makeBundle(dir.host("Probe.app"), "Probe", std::nullopt, testsupport::hostPath(unit::kAppProbe));
  const auto opened = openAndWait(dir.path("Probe.app"), {});
  ASSERT_TRUE(opened.app.has_value());
  auto app = testsupport::Child::adopt(opened.app->processIdentifier);
  EXPECT_EQ(opened.calls, 1);
  EXPECT_FALSE(opened.onCallerThread);
  EXPECT_FALSE(opened.beforeOpenReturned) << "openApplication waited for its completion";
  (void)probeRecord(opened.app->processIdentifier);
  EXPECT_TRUE(app.wait(20s).has_value());

  fs::create_directories(dir.host("Empty.app/Contents"));
  const auto failed = openAndWait(dir.path("Empty.app"), {});
  EXPECT_EQ(failed.calls, 1);
  EXPECT_FALSE(failed.onCallerThread);
  EXPECT_FALSE(failed.beforeOpenReturned) << "openApplication waited for its completion";
}

TEST(OpenApplicationTest, ABundleWithoutItsExecutableReportsAnError) {
  testsupport::RootTempDir dir("/Applications");
  fs::create_directories(dir.host("Empty.app/Contents"));
  fs::create_directories(dir.host("Named.app/Contents/MacOS"));
  testsupport::writeFile(
      dir.host("Named.app/Contents/Info.plist"),
      testsupport::dictPlist(testsupport::plistString("CFBundleExecutable", "gone")), 0644);
  testsupport::copyFile(testsupport::hostPath(unit::kAppProbe),
                        dir.host("Named.app/Contents/MacOS/Named"));
  for (const char* name : {"Empty.app", "Named.app", "Missing.app"}) {
    SCOPED_TRACE(name);
    const auto outcome = openAndWait(dir.path(name), {"/bin"});
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.app.has_value());
    if (outcome.app) testsupport::Child::adopt(outcome.app->processIdentifier).stop();
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.error->code(), std::errc::no_such_file_or_directory);
    const std::string text = outcome.error->localizedDescription();
    EXPECT_NE(text.find(dir.path(name)), std::string::npos) << text;
    EXPECT_EQ(text.find(testsupport::processRoot()), std::string::npos) << text;
  }
}

}  // namespace
