// One update at a time: updaters started together on the same installed application, from
// the same bundle or from copies of it in other folders, take turns; and a run waits while
// anything else holds the lock on the installed application, and goes on once it is let go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "files.h"
#include "lines.h"
#include "linux/file_locks.h"
#include "linux/syscall_tracer.h"
#include "platform/posix/file_descriptor.h"
#include "process.h"
#include "product.h"
#include "system_root.h"
#include "tree_snapshot.h"
#include "update_rig.h"
#include "updater/log_texts.h"
#include "wait.h"

namespace {

namespace fs = std::filesystem;
using faults::Rig;
using testsupport::kAppIsRunning;
using testsupport::kAppIsTerminated;
using testsupport::kContentsOnly;
using testsupport::kImageName;
using testsupport::kVolumeName;
using testsupport::kVolumePath;
using testsupport::RunResult;
using testsupport::snapshot;
using testsupport::snapshotDifference;
using testsupport::SystemRoot;
using testsupport::waitsForFlock;

/// How long the relaunched application would stay by itself: longer than any run. It has
/// started before the run that relaunched it lets go of the lock, so a run that waited for that
/// one finds it running; the test ends it during that run's first pause between polls, so the
/// next poll finds it quit.
constexpr int kAppStays = 600;

/// A copy of the updater's bundle in /Applications/`folder`, with a Download of its own that
/// holds the same image; the executable's host path.
fs::path copyOfTheUpdater(const Rig& rig, const std::string& folder) {
  const fs::path base = rig.root.host("/Applications/" + folder);
  if (folder != "Tools") {
    fs::create_directories(base);
    fs::copy(rig.root.host(SystemRoot::kBase) / "Updater.app", base / "Updater.app",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::copy(rig.root.host(SystemRoot::kDownload), base / "Download", fs::copy_options::recursive);
  }
  return base / "Updater.app/Contents/MacOS/Updater";
}

struct TogetherCase {
  const char* name;
  std::vector<std::string> folders;  ///< the folder in /Applications of each run's updater
};
void PrintTo(const TogetherCase& c, std::ostream* os) { *os << c.name; }

class StartedTogether : public ::testing::TestWithParam<TogetherCase> {};

TEST_P(StartedTogether, TakeTurnsAndLeaveTheNewVersionWhole) {
  const auto& c = GetParam();
  testsupport::becomeSubreaper();
  Rig rig(24, 3000);
  rig.reset();
  std::vector<fs::path> executables;
  for (const auto& folder : c.folders) executables.push_back(copyOfTheUpdater(rig, folder));
  auto env = rig.root.environment();
  env["DEMO_APP_STAY"] = std::to_string(kAppStays);
  const fs::path relaunched = rig.app() / "Contents/MacOS/OrbisaMessenger";

  std::vector<RunResult> runs(executables.size());
  std::vector<std::optional<std::string>> refused(executables.size());
  {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < executables.size(); ++i) {
      threads.emplace_back([&, i] {
        // A run that waits its turn pauses first between two polls, having found running the
        // application the run before it relaunched.
        auto held = testsupport::runHeldAtPauses(
            {executables[i].string()}, env,
            [&](int pause) {
              if (pause == 1) testsupport::endProcessesRunning(relaunched);
            },
            std::chrono::seconds(120));
        runs[i] = std::move(held.run);
        refused[i] = std::move(held.refused);
      });
    }
    for (auto& t : threads) t.join();
  }
  // The last run's application is the test's to end.
  testsupport::endProcessesRunning(relaunched);
  EXPECT_TRUE(testsupport::reapAllChildren(std::chrono::seconds(20)));
  if (refused[0]) {
    GTEST_SKIP() << "the updater cannot be traced: " << *refused[0];
  }

  // Each run echoes its log. A run that began only once another had ended finds the
  // application that one relaunched still running; had two overlapped, both would have found
  // it quit. So exactly one run found it quit, and every other one waited its turn.
  size_t firstRuns = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE("run " + std::to_string(i) + " of the updater in /Applications/" + c.folders[i]);
    const auto& run = runs[i];
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode(), 255) << run.err;
    const auto log = testsupport::lines(run.out);
    ASSERT_FALSE(log.empty());
    if (log[0] == kAppIsTerminated) {
      ++firstRuns;
    } else {
      EXPECT_EQ(log[0], kAppIsRunning) << run.out;
      EXPECT_NE(testsupport::findLine(log, kAppIsTerminated), std::string::npos)
          << "it gave up waiting for the application\n"
          << run.out;
    }
    EXPECT_EQ(testsupport::missingInOrder(log, {logtext::kMoveToTemp, logtext::kCopyComplete}),
              std::nullopt)
        << run.out;
    for (const char* failure : {"Failed", "rollback", "remove temp Failed", "could not"}) {
      EXPECT_EQ(testsupport::findPrefix(log, failure), std::string::npos) << run.out;
    }
  }
  EXPECT_EQ(firstRuns, 1u) << "the runs overlapped";

  EXPECT_EQ(snapshotDifference(snapshot(rig.app(), kContentsOnly), rig.newManifest), "");
  std::vector<std::string> expected{"OrbisaMessenger.app"};
  for (const auto& folder : c.folders) expected.push_back(folder);
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  EXPECT_EQ(rig.root.applicationsEntries(), expected);
  EXPECT_EQ(rig.volumes(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, StartedTogether,
                         ::testing::Values(TogetherCase{"SameBundleTwice", {"Tools", "Tools"}},
                                           TogetherCase{"TwoCopies", {"Tools", "Other"}},
                                           TogetherCase{"ThreeAtOnce",
                                                        {"Tools", "Other", "Tools"}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct HeldCase {
  const char* name;
  /// Removes the lock file before letting go, as the updater does; else leaves it, as a
  /// holder that was killed does.
  bool removeBeforeLettingGo;
};
void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class HeldLock : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldLock, TheUpdaterWaitsAndGoesOnOnceItIsLetGo) {
  testsupport::becomeSubreaper();
  Rig rig(24, 3000);
  rig.reset();
  platform::posix::ScopedFd held(::open(rig.lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held.valid());
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(held.get(), &st), 0);
  if (!waitsForFlock(::getpid(), st.st_ino).has_value())
    GTEST_SKIP() << "/proc/locks cannot be read";

  const auto before =
      snapshot(rig.root.hostRoot(), testsupport::kMetadataOnly, {"killed.out", "killed.err"});
  auto updater = rig.start();
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return waitsForFlock(updater->pid(), st.st_ino) == true; }, std::chrono::seconds(30)))
      << "the updater never waited for the lock";
  // Waiting, it has done nothing: not a line of log, not a change in the root.
  EXPECT_FALSE(updater->wait(std::chrono::milliseconds(0)).has_value());
  EXPECT_EQ(testsupport::readFile(rig.killedOut()).value_or("?"), "");
  EXPECT_EQ(snapshotDifference(snapshot(rig.root.hostRoot(), testsupport::kMetadataOnly,
                                        {"killed.out", "killed.err"}),
                               before),
            "");

  if (GetParam().removeBeforeLettingGo) {
    ASSERT_EQ(::unlink(rig.lock().c_str()), 0);
  }
  held.reset();
  const auto status = updater->wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "the updater did not go on once the lock was let go";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 255) << *status;
  EXPECT_TRUE(testsupport::reapAllChildren(std::chrono::seconds(20)));
  const auto out = testsupport::lines(testsupport::readFile(rig.killedOut()).value_or(""));
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], kAppIsTerminated);
  EXPECT_EQ(testsupport::missingInOrder(out, {logtext::kMoveToTemp, logtext::kCopyComplete}),
            std::nullopt);
  EXPECT_EQ(snapshotDifference(snapshot(rig.app(), kContentsOnly), rig.newManifest), "");
  EXPECT_EQ(rig.root.applicationsEntries(),
            (std::vector<std::string>{"OrbisaMessenger.app", "Tools"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldLock,
                         ::testing::Values(HeldCase{"LetGoAsTheUpdaterDoes", true},
                                           HeldCase{"LetGoWithTheFileLeft", false}),
                         [](const auto& info) { return std::string(info.param.name); });

/// What stands in the way of the lock, or of its record, in a run that otherwise could update.
struct BlockedCase {
  const char* name;
  const char* name_in_applications;  ///< where the obstacle is, in /Applications
  void (*make)(const fs::path& where);
  /// The log, exactly, when the lock cannot be taken; else the lines after the volume's path
  /// (the record cannot be written), exactly.
  bool lockTaken;
  std::vector<std::string> expected;
};
void PrintTo(const BlockedCase& c, std::ostream* os) { *os << c.name; }

void folderWithAFile(const fs::path& where) {
  testsupport::writeFile(where / "keep", "a person's");
}
void namedPipe(const fs::path& where) { ASSERT_EQ(::mkfifo(where.c_str(), 0644), 0); }
void linkToAFile(const fs::path& where) {
  testsupport::writeFile(where.parent_path() / "Tools/elsewhere", "kept");
  fs::create_symlink("Tools/elsewhere", where);
}

class LockOrRecordBlocked : public ::testing::TestWithParam<BlockedCase> {};

// A run that cannot be sure of its turn, or cannot record what it sets aside, changes nothing
// in /Applications: it says why on one line, goes on as it would without that step, and
// relaunches the installed version.
TEST_P(LockOrRecordBlocked, ChangesNothingSaysWhyAndRelaunchesTheInstalledVersion) {
  const auto& c = GetParam();
  SystemRoot root;
  root.installApp("5.1");
  root.makeUpdateImage(kImageName, kVolumeName, "5.2");
  c.make(root.host("/Applications") / c.name_in_applications);
  const std::vector<std::string> runsOwn{"Applications/Tools/Log.txt", "relaunch.arguments",
                                         "Volumes"};
  const auto before = snapshot(root.hostRoot(), testsupport::kMetadataOnly, runsOwn);

  const RunResult run = root.runUpdater();

  EXPECT_EQ(run.exitCode(), 255) << run.err;
  const auto log = testsupport::logLines(root, testsupport::NoLog::kFailsTheTest);
  if (!c.lockTaken) {
    EXPECT_EQ(log, c.expected);
    EXPECT_FALSE(fs::exists(root.host("/Volumes"))) << "an image was attached";
  } else {
    const size_t volume =
        testsupport::findLine(log, kVolumePath, testsupport::findLine(log, logtext::kVolumes));
    ASSERT_NE(volume, std::string::npos) << run.out;
    EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<long>(volume) + 1,
                                       log.begin() + static_cast<long>(volume) + 1 +
                                           static_cast<long>(c.expected.size())),
              c.expected);
  }
  EXPECT_EQ(run.out, root.log().value_or("") + "/Applications/OrbisaMessenger.app\n");
  EXPECT_EQ(root.versionAt(), "5.1");
  EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
  EXPECT_EQ(
      snapshotDifference(snapshot(root.hostRoot(), testsupport::kMetadataOnly, runsOwn), before),
      "");
}

const char* const kLock = "\"/Applications/.OrbisaMessenger.app.lock\"";
const char* const kRecord = "\"/Applications/.OrbisaMessenger.app.record\"";

INSTANTIATE_TEST_SUITE_P(
    Cases, LockOrRecordBlocked,
    ::testing::Values(
        BlockedCase{"LockIsAFolder",
                    SystemRoot::kLockName,
                    folderWithAFile,
                    false,
                    {std::string(logtext::kFailedLock) + "could not lock " + std::string(kLock) +
                         ", which is a folder: File exists",
                     kAppIsTerminated}},
        BlockedCase{"LockIsANamedPipe",
                    SystemRoot::kLockName,
                    namedPipe,
                    false,
                    {std::string(logtext::kFailedLock) + "could not lock " + std::string(kLock) +
                         ", which is a named pipe: File exists",
                     kAppIsTerminated}},
        BlockedCase{"LockIsALink",
                    SystemRoot::kLockName,
                    linkToAFile,
                    false,
                    {std::string(logtext::kFailedLock) + "could not lock " + std::string(kLock) +
                         ", which is a symbolic link: File exists",
                     kAppIsTerminated}},
        BlockedCase{"RecordCannotBeRead",
                    SystemRoot::kRecordName,
                    folderWithAFile,
                    false,
                    {std::string(logtext::kFailedLock) + "could not read the lock's record " +
                         std::string(kRecord) + ", which is a folder: File exists",
                     kAppIsTerminated}},
        // The set-aside cannot be recorded: the installed bundle stays where it is, and the
        // course of a failed set-aside follows.
        BlockedCase{
            "RecordCannotBeWritten",
            SystemRoot::kNewRecordName,
            folderWithAFile,
            true,
            {std::string(logtext::kFailedMovingTemp) + "could not write the lock's record " +
                 std::string(kRecord) + ": Is a directory",
             std::string(logtext::kFailedCopy) +
                 "could not move \"/Applications/.OrbisaMessenger.app.updating\" "
                 "to \"/Applications/OrbisaMessenger.app\": File exists",
             std::string(logtext::kRollbackFailed) +
                 "could not move \"/Applications/OrbisaMessenger_temp.app\" "
                 "to \"/Applications/OrbisaMessenger.app\": No such file or directory"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
