// The updater killed on entering each of its file-changing system calls in turn (a tracer
// counts them over all its threads; its disk image tool and the relaunched application run
// untraced and are never the ones killed), and the one run after each kill: the installed
// application is always whole, and that run finishes the update with nothing of ours left.
// The same where /Applications is a file system whose files can be clones, so that the copy
// clones the installed version's files (and empties a clone that differs) as it goes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>

#include "files.h"
#include "lines.h"
#include "linux/syscall_tracer.h"
#include "process.h"
#include "product.h"
#include "system_root.h"
#include "tree_snapshot.h"
#include "trees.h"
#include "update_rig.h"
#include "updater/log_texts.h"

namespace {

namespace fs = std::filesystem;
using faults::AfterKill;
using faults::checkAfterKill;
using faults::checkSecondRun;
using faults::Rig;
using testsupport::becomeSubreaper;
using testsupport::FileCall;
using testsupport::kAppIsRunning;
using testsupport::kContentsOnly;
using testsupport::reapAllChildren;
using testsupport::snapshot;
using testsupport::snapshotDifference;
using testsupport::SystemRoot;
using testsupport::TracedRun;

// A small bundle keeps the number of calls, and so of kills, low: about 30 files in 20 folders.
constexpr int kFiles = 24;
constexpr size_t kFileSize = 3000;
// Each kill is followed by a whole run, about a second for the pair, most of it flushes.
constexpr int kShards = 6;

TracedRun traceUpdater(const Rig& rig, size_t killAt) {
  testsupport::TraceOptions options;
  options.killAt = killAt;
  options.limit = std::chrono::seconds(120);
  options.outFile = rig.killedOut();
  options.errFile = rig.killedErr();
  return testsupport::traceFileCalls({rig.root.updaterExecutable().string()},
                                     rig.root.environment(), options);
}

/// An uninterrupted run, traced: its calls in order. Fails the test when it does not end as a
/// run does or leaves the new version short.
TracedRun countedRun(const Rig& rig) {
  rig.reset();
  TracedRun run = traceUpdater(rig, 0);
  EXPECT_TRUE(reapAllChildren(std::chrono::seconds(20)));
  if (run.refused) return run;
  EXPECT_FALSE(run.timedOut);
  EXPECT_TRUE(WIFEXITED(run.waitStatus) && WEXITSTATUS(run.waitStatus) == 255)
      << "status " << run.waitStatus << "\n"
      << testsupport::readFile(rig.killedErr()).value_or("");
  EXPECT_EQ(snapshotDifference(snapshot(rig.app(), kContentsOnly), rig.newManifest), "");
  EXPECT_FALSE(run.calls.empty());
  return run;
}

/// "1-4, 7, 9-10" for sorted numbers.
std::string ranges(const std::vector<size_t>& numbers) {
  std::string text;
  for (size_t i = 0; i < numbers.size();) {
    size_t j = i;
    while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
    if (!text.empty()) text += ", ";
    text += std::to_string(numbers[i]);
    if (j > i) text += "-" + std::to_string(numbers[j]);
    i = j + 1;
  }
  return text;
}

/// The calls a run was killed at, by the state the kill left.
struct Landings {
  struct Where {
    std::vector<size_t> calls;
    std::set<std::string> names;
    std::set<std::string> volumesLeft;  ///< mounted after the next run
  };
  std::map<std::string, Where> byState;

  void add(const std::string& state, size_t call, const std::string& name,
           const std::vector<std::string>& volumesLeft) {
    auto& where = byState[state];
    where.calls.push_back(call);
    where.names.insert(name);
    where.volumesLeft.insert(volumesLeft.begin(), volumesLeft.end());
  }
  std::string summary() const {
    std::string text;
    for (const auto& [state, where] : byState) {
      text += "  " + state + ": " + std::to_string(where.calls.size()) + " kills, at calls " +
              ranges(where.calls) + " (";
      for (const auto& name : where.names) text += (name == *where.names.begin() ? "" : " ") + name;
      text += ")";
      if (!where.volumesLeft.empty()) {
        text += "; still mounted after the next run:";
        for (const auto& volume : where.volumesLeft) text += " \"" + volume + "\"";
      }
      text += "\n";
    }
    return text;
  }
};

/// Kills the run at calls shard + 1, shard + 1 + kShards, ... and checks each kill and the run
/// after it.
void killAtEveryCall(const Rig& rig, int shard) {
  const TracedRun counted = countedRun(rig);
  if (counted.refused) GTEST_SKIP() << "the updater cannot be traced: " << *counted.refused;
  ASSERT_FALSE(::testing::Test::HasFailure());
  const size_t total = counted.calls.size();

  Landings landed;
  for (size_t n = 1 + static_cast<size_t>(shard); n <= total; n += kShards) {
    SCOPED_TRACE("killed on entering call " + std::to_string(n) + " of " + std::to_string(total) +
                 ", in the uninterrupted run " +
                 counted.calls[n - 1].describe(rig.root.hostRoot()));
    rig.reset();
    const auto before = rig.outside();
    const TracedRun killed = traceUpdater(rig, n);
    ASSERT_FALSE(killed.refused.has_value()) << *killed.refused;
    ASSERT_FALSE(killed.timedOut);
    ASSERT_TRUE(reapAllChildren(std::chrono::seconds(60))) << "a child of the killed run hangs";

    AfterKill state;
    checkAfterKill(rig, state);
    EXPECT_EQ(snapshotDifference(rig.outside(), before), "");
    if (killed.killedAtCall) {
      EXPECT_TRUE(WIFSIGNALED(killed.waitStatus) && WTERMSIG(killed.waitStatus) == SIGKILL);
    }
    checkSecondRun(rig, rig.volumes());
    EXPECT_EQ(snapshotDifference(rig.outside(), before), "");
    // Threads can share out the work differently from run to run; a run that made fewer calls
    // than the first one ends whole.
    landed.add(killed.killedAtCall ? state.describe() : "ran to the end", n,
               killed.killedAtCall ? killed.calls.back().name : "-", rig.volumes());
    if (::testing::Test::HasFatalFailure()) return;
  }
  ::testing::Test::RecordProperty("kills", landed.summary());
  std::cout << "kills at calls " << shard + 1 << ", " << shard + 1 + kShards << ", ... of the "
            << total << " file-changing calls of a run:\n"
            << landed.summary() << std::flush;
}

class KillAtCall : public ::testing::TestWithParam<int> {};

TEST_P(KillAtCall, LeavesAWholeBundleAndTheNextRunFinishesTheUpdate) {
  becomeSubreaper();
  const Rig rig(kFiles, kFileSize);
  killAtEveryCall(rig, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Shards, KillAtCall, ::testing::Range(0, kShards));

class KillAtCallWithClones : public ::testing::TestWithParam<int> {};

TEST_P(KillAtCallWithClones, LeavesAWholeBundleAndTheNextRunFinishesTheUpdate) {
  becomeSubreaper();
  const Rig rig(kFiles, kFileSize, faults::Applications::kCloningXfs);
  if (rig.refused) GTEST_SKIP() << *rig.refused;
  killAtEveryCall(rig, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Shards, KillAtCallWithClones, ::testing::Range(0, kShards));

/// What the run after the kill finds at tempAppPath.
struct SetAsideCase {
  const char* name;
  bool replacedByAPerson;  ///< a copy a person made, with the same contents, in its place
  /// A run in between found the application running and ended without touching anything.
  bool runWhileTheApplicationRuns;
  std::vector<std::string> expectedLog;  ///< prefixes, in this order
};
void PrintTo(const SetAsideCase& c, std::ostream* os) { *os << c.name; }

class KilledBetweenPlacingAndDiscarding : public ::testing::TestWithParam<SetAsideCase> {};

// Killed after the new bundle is renamed into place and before the set-aside one is renamed
// out of the way: both are whole, and only the lock's record tells whose the set-aside one is.
TEST_P(KilledBetweenPlacingAndDiscarding, TheNextRunRemovesOnlyItsOwnSetAsideBundle) {
  const auto& c = GetParam();
  becomeSubreaper();
  Rig rig(kFiles, kFileSize);
  const TracedRun counted = countedRun(rig);
  if (counted.refused) GTEST_SKIP() << "the updater cannot be traced: " << *counted.refused;
  ASSERT_FALSE(::testing::Test::HasFailure());
  const auto discard =
      std::find_if(counted.calls.begin(), counted.calls.end(), [&](const FileCall& f) {
        return f.name.rfind("rename", 0) == 0 && f.paths.size() == 2 && f.paths[0] == rig.temp() &&
               f.paths[1] == rig.removing();
      });
  ASSERT_NE(discard, counted.calls.end()) << "no rename of the set-aside bundle out of the way";
  const size_t n = static_cast<size_t>(discard - counted.calls.begin()) + 1;

  rig.reset();
  const TracedRun killed = traceUpdater(rig, n);
  ASSERT_TRUE(reapAllChildren(std::chrono::seconds(60)));
  ASSERT_TRUE(killed.killedAtCall);
  ASSERT_EQ(killed.calls.back().describe(rig.root.hostRoot()),
            "renameat2 /Applications/OrbisaMessenger_temp.app "
            "/Applications/.OrbisaMessenger_temp.app.removing");
  ASSERT_EQ(snapshotDifference(snapshot(rig.app(), kContentsOnly), rig.newManifest), "");
  ASSERT_EQ(snapshotDifference(snapshot(rig.temp(), kContentsOnly), rig.oldManifest), "");
  ASSERT_TRUE(fs::exists(rig.lock()) && fs::exists(rig.record()))
      << "the killed run's record is gone";

  if (c.replacedByAPerson) {
    const fs::path copy = rig.root.hostRoot() / "a-persons-copy";
    fs::copy(rig.temp(), copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove_all(rig.temp());
    fs::rename(copy, rig.temp());
  }
  if (c.runWhileTheApplicationRuns) {
    // It passes the record on: the lock and its record stay as they were.
    const auto lockBefore = snapshot(rig.root.host("/Applications"), testsupport::kMetadataOnly,
                                     {"OrbisaMessenger.app", "OrbisaMessenger_temp.app", "Tools"});
    const auto app = rig.root.startInstalledApp(60);
    // Ten polls as ever, with 50 ms between them rather than a second.
    const auto waited =
        rig.root.runUpdater({}, {{"UPDATER_POLL_INTERVAL", "0.05"}}, std::chrono::seconds(120));
    EXPECT_EQ(waited.exitCode(), 255) << waited.err;
    EXPECT_EQ(testsupport::logLines(rig.root), std::vector<std::string>(10, kAppIsRunning));
    EXPECT_EQ(
        snapshotDifference(snapshot(rig.root.host("/Applications"), testsupport::kMetadataOnly,
                                    {"OrbisaMessenger.app", "OrbisaMessenger_temp.app", "Tools"}),
                           lockBefore),
        "");
  }
  const auto before = rig.outside();
  const auto run = rig.root.runUpdater({}, {}, std::chrono::seconds(120));
  EXPECT_TRUE(reapAllChildren(std::chrono::seconds(20)));
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode(), 255) << run.err;

  EXPECT_EQ(snapshotDifference(snapshot(rig.app(), kContentsOnly), rig.newManifest), "");
  std::vector<std::string> expectedEntries{"OrbisaMessenger.app", "Tools"};
  if (c.replacedByAPerson) {
    EXPECT_EQ(snapshotDifference(snapshot(rig.temp(), kContentsOnly), rig.oldManifest), "");
    expectedEntries.insert(expectedEntries.begin() + 1, "OrbisaMessenger_temp.app");
  }
  EXPECT_EQ(rig.root.applicationsEntries(), expectedEntries) << rig.root.log().value_or("");
  const auto log = testsupport::logLines(rig.root, testsupport::NoLog::kFailsTheTest);
  EXPECT_EQ(testsupport::missingInOrder(log, c.expectedLog), std::nullopt)
      << "not in order in\n"
      << rig.root.log().value_or("");
  if (c.replacedByAPerson) {
    EXPECT_EQ(testsupport::findPrefix(log, logtext::kRemovedPreviousVersion), std::string::npos);
  }
  EXPECT_EQ(snapshotDifference(rig.outside(), before), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KilledBetweenPlacingAndDiscarding,
    ::testing::Values(
        SetAsideCase{"AsTheKilledRunLeftIt",
                     false,
                     false,
                     {std::string(logtext::kRemovedPreviousVersion) +
                          "/Applications/OrbisaMessenger_temp.app",
                      logtext::kMoveToTemp, logtext::kCopyComplete}},
        SetAsideCase{"AfterARunThatFoundTheApplicationRunning",
                     false,
                     true,
                     {std::string(logtext::kRemovedPreviousVersion) +
                          "/Applications/OrbisaMessenger_temp.app",
                      logtext::kMoveToTemp, logtext::kCopyComplete}},
        // The same contents, but not the item the killed run recorded: a person's, kept.
        SetAsideCase{"ReplacedByAPersonsCopy",
                     true,
                     false,
                     {logtext::kFailedMovingTemp, logtext::kFailedCopy, logtext::kRollbackFailed}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
