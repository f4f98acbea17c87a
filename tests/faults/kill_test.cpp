// The updater killed at any point of a run over a large bundle, and the run after it: the
// installed application is always whole, and the next run finishes the update.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>

#include "files.h"
#include "lines.h"
#include "number.h"
#include "platform/file_manager.h"
#include "process.h"
#include "product.h"
#include "system_root.h"
#include "tree_snapshot.h"
#include "update_rig.h"
#include "updater/log_texts.h"

namespace {

namespace fs = std::filesystem;
using testsupport::becomeSubreaper;
using testsupport::kContentsOnly;
using testsupport::reapAllChildren;
using testsupport::RunResult;
using testsupport::snapshot;
using testsupport::snapshotDifference;
using testsupport::SystemRoot;
using Clock = std::chrono::steady_clock;
using faults::AfterKill;
using faults::checkAfterKill;
using faults::checkSecondRun;
using faults::expectVolumesWhole;
using faults::Rig;
using testsupport::kImageName;

#ifdef FAULTS_LIGHT
// Sanitized builds run several times slower: a smaller bundle and fewer kills.
constexpr int kFiles = 400;
constexpr size_t kFileSize = 40000;
constexpr int kDefaultKillPoints = 16;
#else
constexpr int kFiles = 2000;
constexpr size_t kFileSize = 75000;  // about 150 MB in all
constexpr int kDefaultKillPoints = 48;
#endif
constexpr int kShards = 4;

int killPoints() {
  const char* n = std::getenv("FAULTS_KILL_POINTS");
  const auto points = testsupport::parseNumber<int>(n ? n : "");
  return points && *points > 1 ? *points : kDefaultKillPoints;
}

class KilledRun : public ::testing::TestWithParam<int> {};

TEST_P(KilledRun, LeavesAWholeBundleAndTheNextRunFinishesTheUpdate) {
  const int shard = GetParam();
  becomeSubreaper();
  Rig rig(kFiles, kFileSize);

  // The length of an uninterrupted run sets where the kills land.
  rig.reset();
  const auto start = Clock::now();
  {
    auto child = rig.start();
    const auto status = child->wait(std::chrono::seconds(120));
    ASSERT_TRUE(status.has_value()) << "an uninterrupted run did not end";
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 255);
  }
  const auto length = Clock::now() - start;
  ASSERT_TRUE(reapAllChildren(std::chrono::seconds(20)));
  ASSERT_TRUE(snapshotDifference(snapshot(rig.app(), kContentsOnly), rig.newManifest).empty());

  const int points = killPoints();
  std::map<std::string, int> landed;
  for (int i = shard; i < points; i += kShards) {
    // Spread over the run and a little past it, each somewhere in its own slot; the group
    // (the tool too, as when the machine goes down) or the updater alone.
    std::mt19937 random(static_cast<unsigned>(i));
    const double inSlot = std::uniform_real_distribution<double>(0, 1)(random);
    const auto at =
        std::chrono::duration_cast<Clock::duration>(length * 1.1 * (i + inSlot) / points);
    const bool wholeGroup = (i / kShards) % 2 == 0;
    SCOPED_TRACE(
        "kill " + std::to_string(i) + " at " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(at).count()) +
        " ms of " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(length).count()) +
        (wholeGroup ? " ms, with the tool" : " ms, updater alone"));
    rig.reset();
    const auto before = rig.outside();
    auto child = rig.start();
    std::this_thread::sleep_until(Clock::now() + at);
    child->kill(SIGKILL, wholeGroup);
    ASSERT_TRUE(child->wait(std::chrono::seconds(60)).has_value());
    ASSERT_TRUE(reapAllChildren(std::chrono::seconds(60))) << "a child of the killed run hangs";

    AfterKill state;
    checkAfterKill(rig, state);
    EXPECT_EQ(snapshotDifference(rig.outside(), before), "");
    landed[state.describe()]++;
    checkSecondRun(rig, rig.volumes());
    EXPECT_EQ(snapshotDifference(rig.outside(), before), "");
    if (HasFatalFailure()) return;
  }
  std::string summary;
  for (const auto& [what, count] : landed) summary += what + ": " + std::to_string(count) + "; ";
  RecordProperty("kills", summary);
  std::cout << "kills over a run of "
            << std::chrono::duration_cast<std::chrono::milliseconds>(length).count()
            << " ms: " << summary << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Shards, KilledRun, ::testing::Range(0, kShards));

/// What an interrupted run can leave, made by hand so that each state is surely seen, with the
/// lock's record it would have left.
struct LeftoverCase {
  const char* name;
  void (*leave)(const Rig& rig);
  bool imageWorks;
  bool expectNew;                        ///< else the old version is back at appPath
  bool expectTempKept;                   ///< the old version still at tempAppPath
  std::vector<std::string> expectedLog;  ///< prefixes, in this order
};
void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.name; }

/// A copy of the new bundle with files missing and one cut short.
void partialCopyOfNew(const Rig& rig, const fs::path& where) {
  rig.root.writeDemoBundle(where, "5.2", 40, 3000);
  for (int i = 20; i < 40; ++i) {
    fs::remove(where / ("Contents/Resources/data/" + std::to_string(i % 16) + "/file-" +
                        std::to_string(i) + ".bin"));
  }
  fs::resize_file(where / "Contents/Resources/data/3/file-3.bin", 100);
}

void volumeLeftMounted(const Rig& rig) {
  const RunResult attached =
      testsupport::runProcess({rig.root.host("/usr/bin/hdiutil").string(), "attach",
                               std::string(SystemRoot::kDownload) + "/" + kImageName},
                              rig.root.environment());
  ASSERT_EQ(attached.status, 0) << attached.err;
}
void attachLeftUnfinished(const Rig& rig) {
  // What a killed attach leaves: its hidden work folder, half-extracted.
  partialCopyOfNew(rig,
                   rig.root.host("/Volumes/.hdiutil-attaching-2147483647-0/OrbisaMessenger.app"));
}
void setAside(const Rig& rig) { fs::rename(rig.app(), rig.temp()); }
void setAsideAndPartialStaging(const Rig& rig) {
  setAside(rig);
  partialCopyOfNew(rig, rig.staging());
}
void newInPlaceAndPartialRemoval(const Rig& rig) {
  fs::rename(rig.app(), rig.removing());
  rig.root.writeDemoBundle(rig.app(), "5.2", 40, 3000);
  fs::remove_all(rig.removing() / "Contents/Resources/data");
}
void newInPlaceAndSetAside(const Rig& rig) {
  setAside(rig);
  rig.root.writeDemoBundle(rig.app(), "5.2", 40, 3000);
}
// Where the file system cannot rename without replacing, a move killed at its rename leaves
// the target's name taken by an empty folder of its own (FileManager::moveItem).
void moveBackKilledAtItsRename(const Rig& rig) {
  setAside(rig);
  fs::create_directory(rig.app());
}
void setAsideKilledAtItsRename(const Rig& rig) { fs::create_directory(rig.temp()); }
void freshInstallInterrupted(const Rig& rig) {
  fs::remove_all(rig.app());
  partialCopyOfNew(rig, rig.staging());
}

const std::string kRestored =
    std::string(logtext::kRestoredPreviousVersion) + "/Applications/OrbisaMessenger_temp.app";

class Leftovers : public ::testing::TestWithParam<LeftoverCase> {};

TEST_P(Leftovers, TheNextRunCopesByItself) {
  const auto& c = GetParam();
  becomeSubreaper();
  Rig rig(40, 3000);
  rig.reset();
  if (!c.imageWorks)
    testsupport::writeFile(rig.root.host(SystemRoot::kDownload) / kImageName, "cut");
  c.leave(rig);
  rig.recordAsAKilledRun();
  const auto volumesBefore = rig.volumes();
  const auto before = rig.outside();

  const RunResult run = rig.root.runUpdater();
  EXPECT_TRUE(reapAllChildren(std::chrono::seconds(20)));

  ASSERT_FALSE(run.timedOut);
  ASSERT_FALSE(run.signaled);
  EXPECT_EQ(run.status, 255) << run.err;
  const auto& expected = c.expectNew ? rig.newManifest : rig.oldManifest;
  const auto d = snapshotDifference(snapshot(rig.app(), kContentsOnly), expected);
  EXPECT_TRUE(d.empty()) << d << "\n" << rig.root.log().value_or("");
  if (c.expectTempKept) {
    EXPECT_TRUE(snapshotDifference(snapshot(rig.temp(), kContentsOnly), rig.oldManifest).empty());
  } else {
    EXPECT_FALSE(fs::exists(fs::symlink_status(rig.temp())));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(rig.staging())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(rig.removing())));
  expectVolumesWhole(rig, volumesBefore);
  EXPECT_EQ(snapshotDifference(rig.outside(), before), "");
  const auto missing = testsupport::missingInOrder(testsupport::logLines(rig.root), c.expectedLog);
  ASSERT_EQ(missing, std::nullopt) << "not in order in\n" << rig.root.log().value_or("");
  EXPECT_EQ(rig.root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Leftovers,
    ::testing::Values(
        // A volume an interrupted run left mounted is whole, and may serve this run.
        LeftoverCase{"VolumeLeftMounted",
                     volumeLeftMounted,
                     true,
                     true,
                     false,
                     {logtext::kMoveToTemp, logtext::kCopyComplete}},
        // An interrupted attach leaves nothing that looks like a volume.
        LeftoverCase{"AttachLeftUnfinished",
                     attachLeftUnfinished,
                     true,
                     true,
                     false,
                     {logtext::kMoveToTemp, logtext::kCopyComplete}},
        // appPath free, the old version set aside: it is the installed one still, so it goes
        // once the new one is in place (and comes back if the copy fails).
        LeftoverCase{"SetAside",
                     setAside,
                     true,
                     true,
                     false,
                     {kRestored, logtext::kMoveToTemp, logtext::kCopyComplete}},
        LeftoverCase{"SetAsideAndPartialStaging",
                     setAsideAndPartialStaging,
                     true,
                     true,
                     false,
                     {kRestored, logtext::kMoveToTemp, logtext::kCopyComplete}},
        LeftoverCase{"SetAsideThenTheImageFails",
                     setAside,
                     false,
                     false,
                     false,
                     {kRestored, logtext::kFailToGetVolumePath}},
        LeftoverCase{"NewInPlaceAndPartialRemoval",
                     newInPlaceAndPartialRemoval,
                     true,
                     true,
                     false,
                     {logtext::kMoveToTemp, logtext::kCopyComplete}},
        // Both bundles whole: the recorded set-aside one goes (one the record does not name is a
        // person's: see StaleSetAside in the end-to-end tests).
        LeftoverCase{
            "NewInPlaceAndSetAside",
            newInPlaceAndSetAside,
            true,
            true,
            false,
            {logtext::kRemovedPreviousVersion, logtext::kMoveToTemp, logtext::kCopyComplete}},
        LeftoverCase{"SetAsideWithAnEmptyFolderInItsPlace",
                     moveBackKilledAtItsRename,
                     true,
                     true,
                     false,
                     {kRestored, logtext::kMoveToTemp, logtext::kCopyComplete}},
        LeftoverCase{"AnEmptyFolderWhereTheSetAsideWasGoing",
                     setAsideKilledAtItsRename,
                     true,
                     true,
                     false,
                     {logtext::kMoveToTemp, logtext::kCopyComplete}},
        LeftoverCase{"FreshInstallInterrupted",
                     freshInstallInterrupted,
                     true,
                     true,
                     false,
                     {logtext::kCopyComplete}}),
    [](const auto& info) { return std::string(info.param.name); });

/// An item at one of our names that the lock's record does not name: a person's, whatever its
/// name says (someone who may change /Applications renamed a folder of theirs, or of an
/// account they cannot delete, to it).
struct UnrecordedCase {
  const char* name;
  /// Puts the item there and returns its host path.
  fs::path (*put)(const Rig& rig);
  bool installed;  ///< the old version at appPath
  std::vector<std::string> expectedLog;
};
void PrintTo(const UnrecordedCase& c, std::ostream* os) { *os << c.name; }

fs::path folderAtTheStagingName(const Rig& rig) {
  rig.root.writeDemoBundle(rig.staging(), "a person's");
  return rig.staging();
}
fs::path folderAtTheRemovalName(const Rig& rig) {
  rig.root.writeDemoBundle(rig.removing(), "a person's");
  return rig.removing();
}
fs::path bundleAtTheSetAsidePath(const Rig& rig) {
  rig.root.writeDemoBundle(rig.temp(), "5.0");
  return rig.temp();
}

class UnrecordedItems : public ::testing::TestWithParam<UnrecordedCase> {};

TEST_P(UnrecordedItems, AreSomeoneElsesAndStayAsTheyAre) {
  const auto& c = GetParam();
  becomeSubreaper();
  Rig rig(4, 100);
  rig.reset();
  if (!c.installed) fs::remove_all(rig.app());
  const fs::path item = c.put(rig);
  // A record of a killed run that names other items than this one.
  rig.root.writeDemoBundle(rig.root.hostRoot() / "elsewhere", "5.1");
  const auto other =
      platform::FileManager().itemIdentity((rig.root.hostRoot() / "elsewhere").string());
  ASSERT_TRUE(other.has_value());
  const RunResult killed =
      testsupport::runProcess({PLATFORM_PROBE_PATH, "lock", SystemRoot::kAppPath, "record",
                               "set-aside " + *other + "\nstaging " + *other + "\n", "killed"},
                              rig.root.environment());
  ASSERT_EQ(killed.out, "previous:\nrecorded\n") << killed.err;
  const auto before = testsupport::snapshot(item, testsupport::kMetadataOnly);

  const RunResult run = rig.root.runUpdater();
  EXPECT_TRUE(reapAllChildren(std::chrono::seconds(20)));

  EXPECT_EQ(run.exitCode(), 255) << run.err;
  EXPECT_EQ(snapshotDifference(snapshot(rig.app(), kContentsOnly), rig.newManifest), "");
  EXPECT_EQ(snapshotDifference(testsupport::snapshot(item, testsupport::kMetadataOnly), before),
            "");
  const auto missing = testsupport::missingInOrder(testsupport::logLines(rig.root), c.expectedLog);
  EXPECT_EQ(missing, std::nullopt) << "not in order in\n" << rig.root.log().value_or("");
  for (const auto& line : testsupport::logLines(rig.root)) {
    EXPECT_EQ(line.find("the previous version"), std::string::npos) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnrecordedItems,
    ::testing::Values(UnrecordedCase{"AFolderAtTheStagingName",
                                     folderAtTheStagingName,
                                     true,
                                     {logtext::kMoveToTemp, logtext::kCopyComplete}},
                      UnrecordedCase{"AFolderAtTheRemovalName",
                                     folderAtTheRemovalName,
                                     true,
                                     {logtext::kMoveToTemp, logtext::kCopyComplete}},
                      // Nothing installed: the new version is installed beside
                      // it, as on a machine that never had the application.
                      UnrecordedCase{"ABundleAtTheSetAsidePath",
                                     bundleAtTheSetAsidePath,
                                     false,
                                     {logtext::kCopyComplete}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
