// The built updater bundle run for real in a throwaway system root, for the road of a full
// update and for each failure that changes the course of a run.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <memory>

#include "files.h"
#include "items.h"
#include "lines.h"
#include "linux/mount_namespace.h"
#include "linux/syscall_tracer.h"
#include "log/logger.h"
#include "product.h"
#include "system_root.h"
#include "tree_snapshot.h"
#include "updater/log_texts.h"
#include "wait.h"

namespace {

using testsupport::findLine;
using testsupport::findPrefix;
using testsupport::kAppIsRunning;
using testsupport::kAppIsTerminated;
using testsupport::kImageName;
using testsupport::kVolumeAppPath;
using testsupport::kVolumeName;
using testsupport::kVolumePath;
using testsupport::lines;
using testsupport::logLines;
using testsupport::NoLog;
using testsupport::RunResult;
using testsupport::SystemRoot;
namespace fs = std::filesystem;

/// The lines a run logs before it lists the Download folder.
std::vector<std::string> opening(const SystemRoot& root,
                                 const std::vector<std::string>& args = {}) {
  std::vector<std::string> out{kAppIsTerminated,
                               std::string(logtext::kPath) + "/Applications/Tools/Download",
                               "/Applications/Tools/Updater.app/Contents/MacOS/Updater"};
  (void)root;
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::vector<std::string> progress(const RunResult& run) {
  std::vector<std::string> out;
  for (const auto& line : lines(run.err)) {
    if (line.rfind("progress ", 0) == 0) out.push_back(line.substr(9));
  }
  return out;
}

void expectPrefix(const std::vector<std::string>& actual, const std::vector<std::string>& prefix) {
  ASSERT_GE(actual.size(), prefix.size());
  for (size_t i = 0; i < prefix.size(); ++i) EXPECT_EQ(actual[i], prefix[i]) << "line " << i;
}

/// Standard output holds every entry of the log, then the application's path; a failed
/// relaunch, added to the log after it was written, comes after the path.
void expectStandardOutput(const SystemRoot& root, const RunResult& run) {
  std::string log = root.log().value_or("");
  std::string afterPath;
  if (const size_t open = log.rfind(logtext::kOpenFailed);
      open != std::string::npos && (open == 0 || log[open - 1] == '\n')) {
    afterPath = log.substr(open);
    log.resize(open);
  }
  EXPECT_EQ(run.out, log + "/Applications/OrbisaMessenger.app\n" + afterPath);
}

void expectEndedWith255(const RunResult& run) {
  EXPECT_FALSE(run.timedOut);
  EXPECT_FALSE(run.signaled);
  EXPECT_EQ(run.status, 255) << run.err;
}

TEST(FullUpdate, ReplacesTheBundleDetachesAndRelaunches) {
  SystemRoot root;
  root.installApp("5.1");
  root.makeUpdateImage(kImageName, kVolumeName, "5.2");

  const RunResult run = root.runUpdater({"--flag", "two words"});

  expectEndedWith255(run);
  EXPECT_EQ(root.versionAt(), "5.2");
  EXPECT_TRUE(fs::is_symlink(root.host(SystemRoot::kAppPath) / "Contents/current-version"));
  EXPECT_EQ(root.applicationsEntries(), (std::vector<std::string>{"OrbisaMessenger.app", "Tools"}));
  EXPECT_FALSE(fs::exists(root.host(kVolumePath))) << "the volume was not detached";
  EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
  EXPECT_EQ(progress(run), (std::vector<std::string>{"10", "20", "30", "50", "70", "90", "100"}));

  const auto log = logLines(root, NoLog::kFailsTheTest);
  auto expected = opening(root, {"--flag", "two words"});
  expected.push_back(kImageName);
  expectPrefix(log, expected);
  // The attach output names the new volume; then the volume search lists every mount.
  const size_t attachOut = findLine(log, kVolumePath, expected.size());
  ASSERT_EQ(attachOut, expected.size()) << "attach did not print the mount path";
  const size_t volumes = findLine(log, logtext::kVolumes, attachOut);
  ASSERT_NE(volumes, std::string::npos);
  EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<long>(volumes),
                                     log.begin() + static_cast<long>(volumes) + 5),
            (std::vector<std::string>{logtext::kVolumes, "/", kVolumePath, logtext::kMoveToTemp,
                                      logtext::kCopyComplete}));
  // The detach output follows, and nothing else.
  ASSERT_GT(log.size(), volumes + 5);
  EXPECT_NE(log[volumes + 5].find(kVolumeName), std::string::npos) << log[volumes + 5];
  expectStandardOutput(root, run);
}

TEST(FullUpdate, NothingInstalledYetGetsAFreshCopy) {
  SystemRoot root;
  root.makeUpdateImage(kImageName, kVolumeName, "5.2");

  const RunResult run = root.runUpdater();

  expectEndedWith255(run);
  EXPECT_EQ(root.versionAt(), "5.2");
  const auto log = logLines(root, NoLog::kFailsTheTest);
  EXPECT_EQ(findLine(log, logtext::kMoveToTemp), std::string::npos);
  EXPECT_NE(findLine(log, logtext::kCopyComplete), std::string::npos);
  for (const auto& line : log) EXPECT_EQ(line.find(logtext::kRemoveTempFailed), std::string::npos);
  EXPECT_EQ(progress(run).back(), "100");
  EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
}

TEST(FullUpdate, ReplacesAnOldLogAndNeverWritesThroughALinkThere) {
  SystemRoot root;
  root.installApp("5.1");
  root.makeUpdateImage(kImageName, kVolumeName, "5.2");
  const fs::path victim = root.hostRoot() / "victim.txt";
  testsupport::writeFile(victim, "keep me\n");
  fs::create_symlink(victim, root.host("/Applications/Tools/Log.txt"));

  const RunResult run = root.runUpdater();

  expectEndedWith255(run);
  EXPECT_EQ(testsupport::readFile(victim), "keep me\n");
  EXPECT_FALSE(fs::is_symlink(root.host("/Applications/Tools/Log.txt")));
  EXPECT_EQ(logLines(root, NoLog::kFailsTheTest).front(), kAppIsTerminated);

  // A second run replaces the log rather than adding to it.
  const RunResult again = root.runUpdater();
  expectEndedWith255(again);
  EXPECT_EQ(logLines(root, NoLog::kFailsTheTest).front(), kAppIsTerminated);
  expectStandardOutput(root, again);
}

TEST(FullUpdate, AFolderNamedLogTxtIsLeftAsItIsAndTheFailuresAreSaid) {
  SystemRoot root;
  root.installApp("5.1");
  root.makeUpdateImage(kImageName, kVolumeName, "5.2");
  // A person's folder where the log goes: only a file or a link there is ever removed.
  const fs::path folder = root.host("/Applications/Tools/Log.txt");
  testsupport::writeFile(folder / "notes/keep.txt", "a person's notes\n");

  const RunResult run = root.runUpdater();

  expectEndedWith255(run);
  EXPECT_EQ(root.versionAt(), "5.2");
  EXPECT_EQ(testsupport::readFile(folder / "notes/keep.txt"), "a person's notes\n");
  const auto out = testsupport::lines(run.out);
  const size_t removal =
      testsupport::findPrefix(out, std::string(logtext::kFailedMovingTemp) + "could not remove ");
  ASSERT_NE(removal, std::string::npos) << run.out;
  EXPECT_NE(out[removal].find("Is a directory"), std::string::npos) << out[removal];
  ASSERT_LT(removal + 1, out.size());
  EXPECT_EQ(out[removal + 1].rfind(Logger::kWriteFailed, 0), 0u) << run.out;
  EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
}

// The set-aside bundle goes after the relaunch. When it cannot (a read-only file system mounted
// inside it, in a mount namespace of the test's own), that is said in Log.txt, added to what
// was written, and on standard output after the relaunched path, before the process ends; what
// is left stays a leftover, which a later run never reports as its own failure.
TEST(FullUpdate, AFailedRemovalOfTheOldVersionIsAddedToTheWrittenLog) {
  if (auto refused = testsupport::enterPrivateMountNamespace()) {
    GTEST_SKIP() << "needs a private mount namespace: " << *refused;
  }
  SystemRoot root;
  testsupport::Mounts mounts;  // after the root, so unmounted before the root is removed
  root.installApp("5.1");
  root.makeUpdateImage(kImageName, kVolumeName, "5.2");
  const fs::path held = root.hostRoot() / "held";
  testsupport::writeFile(held / "file", "cannot go");
  const std::string stuck = "/Contents/Resources/stuck";
  fs::create_directories(root.host(SystemRoot::kAppPath + stuck));
  if (auto refused = mounts.bind(held, root.host(SystemRoot::kAppPath + stuck), true)) {
    GTEST_SKIP() << *refused;
  }
  const fs::path removing = root.host("/Applications") / SystemRoot::kRemovingName;
  // Wherever the mount went with the bundle, it goes when the test ends.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{removing.string() + stuck};

  const RunResult run = root.runUpdater();

  expectEndedWith255(run);
  EXPECT_EQ(root.versionAt(), "5.2");
  const std::string failure =
      std::string(logtext::kRemoveTempFailed) +
      "could not remove \"/Applications/.OrbisaMessenger_temp.app.removing\": "
      "Read-only file system";
  auto log = logLines(root, NoLog::kFailsTheTest);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), failure);
  EXPECT_EQ(findLine(log, failure), log.size() - 1) << "said twice";
  log.pop_back();
  std::string written;
  for (const auto& line : log) written += line + "\n";
  EXPECT_EQ(run.out, written + "/Applications/OrbisaMessenger.app\n" + failure + "\n");
  EXPECT_EQ(testsupport::readFile(removing.string() + stuck + "/file"), "cannot go");

  // The next run's own set-aside bundle goes; the leftover stays, and is no failure of its. The
  // lock's record goes on naming the leftover as ours, for the run that can remove it.
  const RunResult again = root.runUpdater();
  expectEndedWith255(again);
  EXPECT_EQ(findPrefix(logLines(root, NoLog::kFailsTheTest), logtext::kRemoveTempFailed),
            std::string::npos)
      << again.out;
  EXPECT_EQ(root.applicationsEntries(),
            (std::vector<std::string>{SystemRoot::kLockName, SystemRoot::kRecordName,
                                      SystemRoot::kRemovingName, "OrbisaMessenger.app", "Tools"}));
}

// At the end of a run the relaunch is asked for first, and only then does the set-aside bundle
// go. The run's thread is held at its first removal in that bundle, its other threads running
// on, until the application has started: it can only start meanwhile if it was asked for
// before. Were it not, the run stays held until the tracer's limit ends it.
TEST(FullUpdate, TheOldVersionGoesOnlyOnceTheRelaunchIsAskedFor) {
  SystemRoot root;
  root.installApp("5.1", 10, 100);
  root.makeUpdateImage(kImageName, kVolumeName, "5.2");
  const std::string removing =
      (root.host("/Applications") / SystemRoot::kRemovingName).string() + "/";
  const fs::path relaunched = root.hostRoot() / "relaunch.arguments";
  bool removalSeen = false;
  bool relaunchedBefore = false;
  testsupport::TraceOptions options;
  options.limit = std::chrono::seconds(60);
  options.holdAt = [&](const testsupport::FileCall& call) {
    const bool removal = call.name.find("unlink") == 0 || call.name == "rmdir";
    if (removalSeen || !removal || call.paths.empty() ||
        call.paths[0].string().rfind(removing, 0) != 0) {
      return false;
    }
    removalSeen = true;
    return true;
  };
  options.released = [&] {
    relaunchedBefore = fs::exists(relaunched);
    return relaunchedBefore;
  };

  const auto run =
      testsupport::traceFileCalls({root.updaterExecutable().string()}, root.environment(), options);
  if (run.refused) {
    GTEST_SKIP() << "the updater cannot be traced: " << *run.refused;
  }

  ASSERT_TRUE(removalSeen) << "nothing was removed in the set-aside bundle";
  ASSERT_TRUE(relaunchedBefore)
      << "the set-aside bundle began to go before the relaunch was asked for";
  ASSERT_FALSE(run.timedOut);
  EXPECT_TRUE(WIFEXITED(run.waitStatus) && WEXITSTATUS(run.waitStatus) == 255) << run.waitStatus;
  EXPECT_EQ(root.versionAt(), "5.2");
  EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
  EXPECT_EQ(root.applicationsEntries(), (std::vector<std::string>{"OrbisaMessenger.app", "Tools"}));
}

// An updater that ships inside the application it updates: its own folder moves with the
// set-aside bundle, which then goes; the log still lands where the updater was started, in the
// new version, and the relaunch is the new version's.
TEST(FullUpdate, AnUpdaterInsideTheApplicationItUpdatesKeepsItsPlaces) {
  SystemRoot root;
  root.installApp("5.1");
  const std::string base = std::string(SystemRoot::kAppPath) + "/Contents/Tools";
  fs::create_directories(root.host(base));
  fs::copy(root.host(std::string(SystemRoot::kBase) + "/Updater.app"),
           root.host(base + "/Updater.app"), fs::copy_options::recursive);
  const fs::path source = root.hostRoot() / "image-source";
  root.writeDemoBundle(source / "OrbisaMessenger.app", "5.2");
  // The new version ships its updater too.
  fs::copy(root.host(base), source / "OrbisaMessenger.app/Contents/Tools",
           fs::copy_options::recursive);
  root.makeImageOf(source, kImageName, kVolumeName);
  fs::create_directories(root.host(base + "/Download"));
  fs::rename(root.host(SystemRoot::kDownload) / kImageName,
             root.host(base + "/Download") / kImageName);

  const RunResult run = testsupport::runProcess(
      {root.host(base + "/Updater.app/Contents/MacOS/Updater").string()}, root.environment());

  expectEndedWith255(run);
  EXPECT_EQ(root.versionAt(), "5.2") << run.out;
  const auto log =
      testsupport::lines(testsupport::readFile(root.host(base + "/Log.txt")).value_or(""));
  ASSERT_FALSE(log.empty()) << "no log where the updater was started\n" << run.out;
  EXPECT_EQ(log.front(), kAppIsTerminated);
  EXPECT_EQ(log[1], logtext::kPath + base + "/Download");
  EXPECT_EQ(log[2], base + "/Updater.app/Contents/MacOS/Updater");
  EXPECT_NE(testsupport::findPrefix(log, logtext::kCopyComplete), std::string::npos);
  EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
  EXPECT_EQ(root.applicationsEntries(), (std::vector<std::string>{"OrbisaMessenger.app", "Tools"}));
}

TEST(NoPackage, MissingDownloadFolderIsLoggedAndTheAppRelaunched) {
  SystemRoot root;
  root.installApp("5.1");

  const RunResult run = root.runUpdater();

  expectEndedWith255(run);
  const auto log = logLines(root, NoLog::kFailsTheTest);
  auto expected = opening(root);
  ASSERT_EQ(log.size(), expected.size() + 2);
  expectPrefix(log, expected);
  EXPECT_EQ(log[expected.size()].rfind(logtext::kGetPathFail, 0), 0u) << log[expected.size()];
  EXPECT_EQ(log.back(), logtext::kGetUpdateFileFailed);
  EXPECT_EQ(progress(run), (std::vector<std::string>{"10"}));
  EXPECT_EQ(root.versionAt(), "5.1");
  EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
  expectStandardOutput(root, run);
}

TEST(NoPackage, FolderWithoutAnImageListsItsEntries) {
  SystemRoot root;
  root.installApp("5.1");
  testsupport::writeFile(root.host(SystemRoot::kDownload) / "notes.txt", "x");
  testsupport::writeFile(root.host(SystemRoot::kDownload) / "UPDATE.DMG", "x");

  const RunResult run = root.runUpdater();

  expectEndedWith255(run);
  auto expected = opening(root);
  expected.insert(expected.end(), {"UPDATE.DMG", "notes.txt", logtext::kGetUpdateFileFailed});
  EXPECT_EQ(logLines(root, NoLog::kFailsTheTest), expected);
  EXPECT_EQ(progress(run), (std::vector<std::string>{"10"}));
  EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
}

// The pause between polls shortened to 50 ms by the tests' setting: the course is the same, ten
// polls and ten lines, and each pause is waited out. The pause as the program has it is the next
// test's.
TEST(TargetRunning, StillRunningAfterTenPollsEndsTheRunUntouched) {
  SystemRoot root;
  root.installApp("5.1");
  root.makeUpdateImage(kImageName, kVolumeName, "5.2");
  const auto app = root.startInstalledApp(60);

  const RunResult run = root.runUpdater({}, {{"UPDATER_POLL_INTERVAL", "0.05"}});

  expectEndedWith255(run);
  EXPECT_EQ(logLines(root, NoLog::kFailsTheTest), std::vector<std::string>(10, kAppIsRunning));
  EXPECT_EQ(run.out, root.log().value_or(""));
  EXPECT_GE(run.elapsed, 10 * std::chrono::milliseconds(50));
  EXPECT_EQ(root.versionAt(), "5.1");
  EXPECT_TRUE(progress(run).empty());
  EXPECT_FALSE(root.relaunchArguments().has_value());
  EXPECT_FALSE(fs::exists(root.host("/Volumes")));
}

// The wait's bound, without a clock: each of the ten pauses asks the kernel for at most a
// second (and, by a wide margin, for most of one) and runs out, so the whole wait is about ten
// seconds, not more. The one case that waits them out for real: no setting shortens them.
TEST(TargetRunning, EachOfTheTenPausesIsASecondAtMost) {
  SystemRoot root;
  root.installApp("5.1");
  root.makeUpdateImage(kImageName, kVolumeName, "5.2");
  const auto app = root.startInstalledApp(60);

  auto env = root.environment();
  env["UPDATER_POLL_INTERVAL"] = "";  // whatever the tests' own environment says
  const auto held =
      testsupport::runHeldAtPauses({root.updaterExecutable().string()}, env, [](int) {});
  if (held.refused) {
    GTEST_SKIP() << "the updater cannot be traced: " << *held.refused;
  }

  expectEndedWith255(held.run);
  EXPECT_EQ(logLines(root, NoLog::kFailsTheTest), std::vector<std::string>(10, kAppIsRunning));
  EXPECT_EQ(held.pauseResults, std::vector<long>(10, 0)) << "each pause runs out";
  ASSERT_EQ(held.pauseTimeouts.size(), 10u);
  for (const auto& timeout : held.pauseTimeouts) {
    ASSERT_TRUE(timeout.has_value()) << "a pause without a limit";
    EXPECT_GT(*timeout, std::chrono::milliseconds(500));
    EXPECT_LE(*timeout, std::chrono::seconds(1));
  }
  EXPECT_EQ(root.versionAt(), "5.1");
}

TEST(TargetRunning, QuittingAfterAFewPollsLetsTheUpdateGoOn) {
  SystemRoot root;
  root.installApp("5.1");
  root.makeUpdateImage(kImageName, kVolumeName, "5.2");
  const auto app = root.startInstalledApp(60);

  // The target quits during the run's second pause between polls: the run is held at the start
  // of that pause until the target has ended.
  const auto quitAtTheSecondPause = [&](int pause) {
    if (pause != 2) return;
    EXPECT_TRUE(app->stop());
  };
  const auto held = testsupport::runHeldAtPauses({root.updaterExecutable().string()},
                                                 root.environment(), quitAtTheSecondPause);
  if (held.refused) {
    GTEST_SKIP() << "the updater cannot be traced: " << *held.refused;
  }
  const RunResult& run = held.run;

  expectEndedWith255(run);
  const auto log = logLines(root, NoLog::kFailsTheTest);
  const size_t terminated = findLine(log, kAppIsTerminated);
  ASSERT_NE(terminated, std::string::npos);
  EXPECT_GE(terminated, 2u);
  EXPECT_LE(terminated, 7u);
  for (size_t i = 0; i < terminated; ++i) EXPECT_EQ(log[i], kAppIsRunning);
  EXPECT_EQ(root.versionAt(), "5.2");
  EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
}

/// Instances of the application running when the run starts.
struct QuitCase {
  const char* name;
  int instances;
};
void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.name; }

class QuittingWhileTheRunWaits : public ::testing::TestWithParam<QuitCase> {};

// The instances quit one after another while the run waits after its first poll, the Nth as
// the run enters its Nth pause: that wait comes back with each end, and the second poll finds
// them gone, with one "is running" line however many there were.
TEST_P(QuittingWhileTheRunWaits, TheNextPollComesWithTheLastEnd) {
  const auto& c = GetParam();
  SystemRoot root;
  root.installApp("5.1");
  root.makeUpdateImage(kImageName, kVolumeName, "5.2");
  std::vector<std::unique_ptr<testsupport::Child>> apps;
  for (int i = 0; i < c.instances; ++i) {
    apps.push_back(root.startApp(root.host(SystemRoot::kAppPath) / "Contents/MacOS/OrbisaMessenger",
                                 60, root.hostRoot() / ("instance-" + std::to_string(i))));
  }

  const auto quit = [&](int pause) {
    if (pause <= c.instances) apps[static_cast<size_t>(pause - 1)]->kill(SIGKILL);
  };
  const auto held =
      testsupport::runHeldAtPauses({root.updaterExecutable().string()}, root.environment(), quit);
  if (held.refused) {
    GTEST_SKIP() << "the updater cannot be traced: " << *held.refused;
  }

  expectEndedWith255(held.run);
  // Each pause of the wait came back because an instance had ended (one ready descriptor),
  // none because its time ran out. (Later pauses are the run's own, as it waits for its tool.)
  const auto instances = static_cast<size_t>(c.instances);
  ASSERT_GE(held.pauseResults.size(), instances);
  EXPECT_EQ(std::vector<long>(held.pauseResults.begin(),
                              held.pauseResults.begin() + static_cast<long>(instances)),
            std::vector<long>(instances, 1));
  auto expected = opening(root);
  expected.insert(expected.begin(), kAppIsRunning);
  expected.push_back(kImageName);
  const auto log = logLines(root, NoLog::kFailsTheTest);
  expectPrefix(log, expected);
  EXPECT_EQ(std::count(log.begin(), log.end(), kAppIsRunning), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), kAppIsTerminated), 1);
  EXPECT_EQ(root.versionAt(), "5.2");
  EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
  expectStandardOutput(root, held.run);
}

INSTANTIATE_TEST_SUITE_P(Cases, QuittingWhileTheRunWaits,
                         ::testing::Values(QuitCase{"OneInstance", 1},
                                           QuitCase{"TwoInstancesOneAfterTheOther", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NoVolume, AnImageThatDoesNotMountIsLoggedAndNothingIsDetached) {
  SystemRoot root;
  root.installApp("5.1");
  testsupport::writeFile(root.host(SystemRoot::kDownload) / "Other-1.0.dmg", "not an image");

  const RunResult run = root.runUpdater();

  expectEndedWith255(run);
  const auto log = logLines(root, NoLog::kFailsTheTest);
  const size_t volumes = findLine(log, logtext::kVolumes);
  ASSERT_NE(volumes, std::string::npos);
  EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<long>(volumes), log.end()),
            (std::vector<std::string>{logtext::kVolumes, "/",
                                      std::string(logtext::kVolumeIsNotExist) + "Other 1.0",
                                      logtext::kFailToGetVolumePath}));
  EXPECT_EQ(progress(run), (std::vector<std::string>{"10", "20", "30"}));
  EXPECT_EQ(root.versionAt(), "5.1");
  EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
  expectStandardOutput(root, run);
}

TEST(StaleSetAside, LeftOverTempBundleKeepsTheInstalledVersionAndNothingIsCopied) {
  SystemRoot root;
  root.installApp("5.1");
  root.writeDemoBundle(root.host(SystemRoot::kTempAppPath), "5.0");
  // A volume made by hand (the attach reports it) with a bundle that no copy could take whole,
  // as it holds a socket: the copy's own failure would name that, so the line below shows that
  // nothing was copied at all.
  root.writeDemoBundle(root.host(kVolumeAppPath), "5.2");
  testsupport::makeSocket(root.host(kVolumePath) / "OrbisaMessenger.app/Contents/zz-socket");
  testsupport::writeFile(root.host(SystemRoot::kDownload) / kImageName, "not an image");
  root.attachPrints(kVolumePath);

  const RunResult run = root.runUpdater();

  expectEndedWith255(run);
  EXPECT_EQ(root.versionAt(), "5.1");
  EXPECT_EQ(root.versionAt(SystemRoot::kTempAppPath), "5.0");
  const auto log = logLines(root, NoLog::kFailsTheTest);
  const size_t setAside = findLine(log, kVolumePath, findLine(log, logtext::kVolumes)) + 1;
  ASSERT_LT(setAside + 2, log.size());
  EXPECT_EQ(log[setAside].rfind(logtext::kFailedMovingTemp, 0), 0u) << log[setAside];
  // The very line the rename into place would have given.
  EXPECT_EQ(log[setAside + 1],
            std::string(logtext::kFailedCopy) +
                "could not move \"/Applications/.OrbisaMessenger.app.updating\" to "
                "\"/Applications/OrbisaMessenger.app\": File exists");
  EXPECT_EQ(log[setAside + 2].rfind(logtext::kRollbackFailed, 0), 0u) << log[setAside + 2];
  for (const auto& line : log) EXPECT_EQ(line.find(logtext::kRemoveTempFailed), std::string::npos);
  EXPECT_EQ(root.applicationsEntries(),
            (std::vector<std::string>{"OrbisaMessenger.app", "OrbisaMessenger_temp.app", "Tools"}));
  EXPECT_EQ(progress(run).back(), "100");
}

/// Whose the installed bundle is, if there is one.
struct OwnerCase {
  const char* name;
  bool installed;
  uid_t user;  ///< of the installed bundle, and of what the new one must be
  gid_t group;
};
void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.name; }

class Owners : public ::testing::TestWithParam<OwnerCase> {};

// An update run as root leaves the application its owner's: every item of the new version
// takes the installed bundle's owner and group, each with the mode it came with. Nothing
// installed: the copy is root's, as always.
TEST_P(Owners, TheNewVersionIsTheInstalledOnesOwners) {
  const auto& c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "giving items away needs root";
  SystemRoot root;
  const fs::path app = root.host(SystemRoot::kAppPath);
  if (c.installed) {
    root.installApp("5.1");
    ASSERT_EQ(::lchown(app.c_str(), c.user, c.group), 0);
    for (const auto& e : fs::recursive_directory_iterator(app)) {
      ASSERT_EQ(::lchown(e.path().c_str(), c.user, c.group), 0) << e.path();
    }
  }
  const fs::path source = root.hostRoot() / "image-source";
  root.writeDemoBundle(source / "OrbisaMessenger.app", "5.2");
  // Modes of every kind: the image keeps them (not set-id bits, which the copy's own tests
  // show kept).
  testsupport::writeFile(source / "OrbisaMessenger.app/Contents/Resources/locked/inside", "x");
  fs::permissions(source / "OrbisaMessenger.app/Contents/Resources/locked",
                  fs::perms::owner_read | fs::perms::owner_exec);
  root.makeImageOf(source, kImageName, kVolumeName);

  const RunResult run = root.runUpdater();

  expectEndedWith255(run);
  ASSERT_EQ(root.versionAt(), "5.2") << run.out;
  std::vector<fs::path> items{app};
  for (const auto& e : fs::recursive_directory_iterator(app)) items.push_back(e.path());
  for (const auto& item : items) {
    struct stat st {};
    ASSERT_EQ(::lstat(item.c_str(), &st), 0) << item;
    EXPECT_EQ(st.st_uid, c.user) << item;
    EXPECT_EQ(st.st_gid, c.group) << item;
  }
  EXPECT_EQ(testsupport::treeDifference(app, source / "OrbisaMessenger.app"), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, Owners,
                         ::testing::Values(OwnerCase{"InstalledByNobody", true, 65534, 65534},
                                           OwnerCase{"InstalledByRoot", true, 0, 0},
                                           OwnerCase{"NothingInstalled", false, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

/// These tests put the volume there by hand, and have the attach report it as the one it made,
/// so that its content can be something our image tool would never make.
struct FailedCopyCase {
  const char* name;
  bool installed;
  void (*spoil)(const fs::path& volumeApp);
  std::vector<std::string> expected;  ///< the lines after the volume's path, exactly
};

void noBundle(const fs::path& app) { fs::remove_all(app); }

void socketInside(const fs::path& app) {
  // A socket cannot be copied, so the copy fails after it has copied part of the bundle.
  testsupport::makeSocket(app / "Contents/zz-socket");
}

void PrintTo(const FailedCopyCase& c, std::ostream* os) { *os << c.name; }

class FailedCopy : public ::testing::TestWithParam<FailedCopyCase> {};

TEST_P(FailedCopy, RollsBackAndLeavesNothingOfOursBehind) {
  const auto& c = GetParam();
  SystemRoot root;
  if (c.installed) root.installApp("5.1");
  const fs::path volumeApp = root.host(kVolumeAppPath);
  root.writeDemoBundle(volumeApp, "5.2", 50, 1000);
  c.spoil(volumeApp);
  testsupport::writeFile(root.host(SystemRoot::kDownload) / kImageName, "not an image");
  root.attachPrints(kVolumePath);

  const RunResult run = root.runUpdater();

  expectEndedWith255(run);
  const auto log = logLines(root, NoLog::kFailsTheTest);
  const size_t first = findLine(log, kVolumePath, findLine(log, logtext::kVolumes)) + 1;
  ASSERT_GE(log.size(), first + c.expected.size());
  EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<long>(first),
                                     log.begin() + static_cast<long>(first + c.expected.size())),
            c.expected);
  if (c.installed) {
    EXPECT_EQ(root.versionAt(), "5.1");
    EXPECT_EQ(root.applicationsEntries(),
              (std::vector<std::string>{"OrbisaMessenger.app", "Tools"}));
  } else {
    EXPECT_EQ(root.applicationsEntries(), (std::vector<std::string>{"Tools"}));
  }
  EXPECT_EQ(progress(run).back(), "100");
  expectStandardOutput(root, run);
}

const std::string kFromVolume = "could not copy \"" + std::string(kVolumeAppPath) +
                                "\" to "
                                "\"/Applications/.OrbisaMessenger.app.updating\"";

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedCopy,
    ::testing::Values(
        // After the rollback nothing is left at tempAppPath, and its removal says so.
        FailedCopyCase{
            "SourceMissing",
            true,
            noBundle,
            {logtext::kMoveToTemp,
             std::string(logtext::kFailedCopy) + "could not read \"" + kVolumeAppPath +
                 "\" "
                 "(the item): No such file or directory",
             logtext::kRollbackSucceed,
             std::string(logtext::kRemoveTempFailed) +
                 "could not remove "
                 "\"/Applications/OrbisaMessenger_temp.app\": No such file or directory"}},
        FailedCopyCase{
            "FailsHalfway",
            true,
            socketInside,
            {logtext::kMoveToTemp,
             logtext::kFailedCopy + kFromVolume +
                 " (at \"Contents/zz-socket\"): Operation not supported",
             logtext::kRollbackSucceed,
             std::string(logtext::kRemoveTempFailed) +
                 "could not remove "
                 "\"/Applications/OrbisaMessenger_temp.app\": No such file or directory"}},
        FailedCopyCase{
            "NothingInstalled",
            false,
            socketInside,
            {logtext::kFailedCopy + kFromVolume +
                 " (at \"Contents/zz-socket\"): Operation not supported",
             std::string(logtext::kRollbackFailed) +
                 "could not move \"/Applications/OrbisaMessenger_temp.app\" "
                 "to \"/Applications/OrbisaMessenger.app\": No such file or directory"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
