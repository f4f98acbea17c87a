// The updater run as an ordinary user (nobody), where permissions hold: read-only folders in
// the bundles it replaces and removes, leftovers of ours it cannot remove, and a Log.txt in a
// base folder it may not change. Each run drops privileges with setpriv; where that is refused
// (not root), the tests are skipped and say why.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "files.h"
#include "items.h"
#include "lines.h"
#include "linux/as_nobody.h"
#include "log/logger.h"
#include "platform/file_manager.h"
#include "process.h"
#include "product.h"
#include "system_root.h"
#include "tree_snapshot.h"
#include "updater/log_texts.h"

namespace {

namespace fs = std::filesystem;
using testsupport::findPrefix;
using testsupport::kAppIsTerminated;
using testsupport::kImageName;
using testsupport::kVolumeName;
using testsupport::logLines;
using testsupport::RunResult;
using testsupport::SystemRoot;

using testsupport::kNobody;

void chownTree(const fs::path& top) {
  ASSERT_EQ(::lchown(top.c_str(), kNobody, kNobody), 0) << top;
  if (!fs::is_directory(fs::symlink_status(top))) return;
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
  }
}

/// A root where nobody may run the updater and change /Applications and /Volumes, but not the
/// root's other folders, the updater's own bundle, nor (unless asked) its base folder.
class AsNobody : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = testsupport::cannotRunAsNobody()) GTEST_SKIP() << *why;
    fs::permissions(root.hostRoot(), fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
    for (const char* folder : {"/Volumes", "/Applications", "/tmp"}) {
      fs::create_directories(root.host(folder));
      ASSERT_EQ(::chown(root.host(folder).c_str(), kNobody, kNobody), 0);
    }
  }

  /// Lets nobody write Log.txt in the updater's base folder.
  void baseFolderOfNobodys() const {
    ASSERT_EQ(::chown(root.host(SystemRoot::kBase).c_str(), kNobody, kNobody), 0);
  }

  /// Runs the updater as nobody; returns once what the run left (the relaunched application)
  /// has ended too, so that the next run never finds it still running.
  RunResult runAsNobody() const {
    auto env = root.environment();
    env["DEMO_APP_RECORD"] = relaunchRecord().string();  // a place nobody may write
    fs::remove(relaunchRecord());
    RunResult run = testsupport::runProcess(
        testsupport::asNobody({root.updaterExecutable().string()}), env, std::chrono::seconds(60));
    EXPECT_TRUE(testsupport::reapAllChildren(std::chrono::minutes(1)))
        << "what the run left is still running a minute later";
    return run;
  }

  fs::path relaunchRecord() const { return root.host("/tmp/relaunch.arguments"); }

  /// What the application relaunched by the last run received, which it recorded before it
  /// ended; nothing when there is no record.
  std::optional<std::vector<std::string>> relaunchArguments() const {
    if (auto text = testsupport::readFile(relaunchRecord())) return testsupport::lines(*text);
    return std::nullopt;
  }

  std::vector<std::string> hiddenInApplications() const {
    std::vector<std::string> names;
    for (const auto& name : root.applicationsEntries()) {
      if (name.front() == '.') names.push_back(name);
    }
    return names;
  }

  SystemRoot root;
};

struct ReadOnlyCase {
  const char* name;
  bool installedHasReadOnlyFolder;  ///< the set-aside bundle to remove holds one
  bool newHasReadOnlyFolder;        ///< the copy holds one
  const char* leftover;             ///< a hidden item of ours an interrupted run left, or ""
  bool leftoverRemovable;
};
void PrintTo(const ReadOnlyCase& c, std::ostream* os) { *os << c.name; }

class ReadOnlyFolders : public AsNobody, public ::testing::WithParamInterface<ReadOnlyCase> {};

/// Read-only folders in what the updater copies and removes, and leftovers of ours whether or
/// not they can be removed: the update goes through, what can go goes, and a leftover never
/// blocks it.
TEST_P(ReadOnlyFolders, NeverBlockTheUpdate) {
  const auto& c = GetParam();
  baseFolderOfNobodys();
  root.installApp("5.1");
  const auto readOnly = [](const fs::path& bundle) {
    testsupport::writeFile(bundle / "Contents/Resources/locked/inside.txt", "locked");
    fs::permissions(bundle / "Contents/Resources/locked",
                    fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                        fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  };
  if (c.installedHasReadOnlyFolder) readOnly(root.host(SystemRoot::kAppPath));
  const fs::path source = root.hostRoot() / "new-source";
  root.writeDemoBundle(source / "OrbisaMessenger.app", "5.2");
  if (c.newHasReadOnlyFolder) readOnly(source / "OrbisaMessenger.app");
  root.makeImageOf(source, kImageName, kVolumeName);
  chownTree(root.host(SystemRoot::kAppPath));
  if (*c.leftover) {
    const fs::path left = root.host("/Applications") / c.leftover;
    root.writeDemoBundle(left, "half");
    readOnly(left);
    // Nobody may remove what root owns in a folder of root's.
    if (c.leftoverRemovable) chownTree(left);
    // Left by a killed run, whose record names it.
    const auto identity = platform::FileManager().itemIdentity(left.string());
    ASSERT_TRUE(identity.has_value());
    const std::string purpose =
        std::string(c.leftover) == SystemRoot::kStagingName ? "staging " : "set-aside ";
    const RunResult killed =
        testsupport::runProcess({PLATFORM_PROBE_PATH, "lock", SystemRoot::kAppPath, "record",
                                 purpose + *identity, "killed"},
                                root.environment());
    ASSERT_EQ(killed.out, "previous:\nrecorded\n") << killed.err;
  }

  const RunResult run = runAsNobody();

  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode(), 255) << run.err << run.out;
  EXPECT_EQ(root.versionAt(), "5.2") << run.out;
  // What cannot go stays named by the lock's record, for a run that can remove it.
  const std::vector<std::string> expectedLeft =
      (*c.leftover && !c.leftoverRemovable)
          ? std::vector<std::string>{SystemRoot::kLockName, SystemRoot::kRecordName, c.leftover}
          : std::vector<std::string>{};
  EXPECT_EQ(hiddenInApplications(), expectedLeft) << run.out;
  EXPECT_FALSE(fs::exists(root.host(SystemRoot::kTempAppPath)));
  EXPECT_EQ(relaunchArguments(), (std::vector<std::string>{"/bin"}));

  // And the run after that one is not blocked either.
  const RunResult again = runAsNobody();
  EXPECT_EQ(again.exitCode(), 255) << again.err;
  EXPECT_EQ(root.versionAt(), "5.2");
  EXPECT_NE(findPrefix(logLines(root), logtext::kCopyComplete), std::string::npos) << again.out;
  EXPECT_EQ(hiddenInApplications(), expectedLeft) << again.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadOnlyFolders,
    ::testing::Values(ReadOnlyCase{"InTheInstalledBundle", true, false, "", false},
                      ReadOnlyCase{"InTheNewBundle", false, true, "", false},
                      ReadOnlyCase{"InBoth", true, true, "", false},
                      ReadOnlyCase{"InARemovableStagingLeftover", false, false,
                                   ".OrbisaMessenger.app.updating", true},
                      ReadOnlyCase{"InARemovableRemovalLeftover", false, false,
                                   ".OrbisaMessenger_temp.app.removing", true},
                      ReadOnlyCase{"InAStagingLeftoverOfRoots", false, false,
                                   ".OrbisaMessenger.app.updating", false},
                      ReadOnlyCase{"InARemovalLeftoverOfRoots", false, false,
                                   ".OrbisaMessenger_temp.app.removing", false}),
    [](const auto& info) { return std::string(info.param.name); });

/// A base folder that the user may not change: the old Log.txt cannot be removed. When it is a
/// plain file of the user's, it gets this run's log in place, the failed removal included;
/// through a link, symbolic or hard, nothing is ever written.
TEST_F(AsNobody, ALogThatCannotBeRemovedGetsThisRunsLogInPlaceButNeverThroughALink) {
  root.installApp("5.1");
  chownTree(root.host(SystemRoot::kAppPath));
  struct Case {
    const char* name;
    bool link;      ///< Log.txt is a symbolic link to a file of nobody's
    bool hardLink;  ///< Log.txt has a second name
  };
  for (const Case c : {Case{"plain file", false, false}, Case{"symbolic link", true, false},
                       Case{"hard link", false, true}}) {
    SCOPED_TRACE(c.name);
    const fs::path log = root.host("/Applications/Tools/Log.txt");
    const fs::path target = root.host("/Applications/target.txt");
    fs::remove(log);
    fs::remove(target);
    testsupport::writeFile(c.link || c.hardLink ? target : log, "the previous run's log\n");
    if (c.link) fs::create_symlink(target, log);
    if (c.hardLink) fs::create_hard_link(target, log);
    ASSERT_EQ(::lchown(log.c_str(), kNobody, kNobody), 0);
    if (c.link || c.hardLink) {
      ASSERT_EQ(::chown(target.c_str(), kNobody, kNobody), 0);
    }

    const RunResult run = runAsNobody();

    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode(), 255) << run.err;
    const auto out = testsupport::lines(run.out);
    const size_t failed = findPrefix(out, logtext::kFailedMovingTemp);
    ASSERT_NE(failed, std::string::npos) << run.out;
    EXPECT_NE(out[failed].find("Permission denied"), std::string::npos) << out[failed];
    if (!c.link && !c.hardLink) {
      // The whole of this run's log, the failed removal as its last entry.
      const auto written = testsupport::lines(testsupport::readFile(log).value_or(""));
      ASSERT_FALSE(written.empty());
      EXPECT_EQ(written.front(), kAppIsTerminated);
      EXPECT_EQ(written.back(), out[failed]);
      EXPECT_EQ(findPrefix(out, Logger::kWriteFailed), std::string::npos);
    } else {
      EXPECT_EQ(testsupport::readFile(target), "the previous run's log\n");
      EXPECT_NE(findPrefix(out, Logger::kWriteFailed), std::string::npos) << run.out;
    }
  }
}

// Accounts that may all change /Applications share the lock: a lock file and a record that a
// killed run of root's left, with the strictest umask, serve the next run of nobody's, which
// tells the set-aside bundle for that run's and removes it, and then its traces.
TEST_F(AsNobody, TheLockAndRecordAKilledRunOfRootsLeftServeTheNextRun) {
  baseFolderOfNobodys();
  root.installApp("5.2");
  root.writeDemoBundle(root.host(SystemRoot::kTempAppPath), "5.1");
  chownTree(root.host(SystemRoot::kAppPath));
  chownTree(root.host(SystemRoot::kTempAppPath));
  // Killed between placing the new version and discarding the old one: what the lock says.
  const auto identity =
      platform::FileManager().itemIdentity(root.host(SystemRoot::kTempAppPath).string());
  ASSERT_TRUE(identity.has_value());
  const RunResult killed =
      testsupport::runProcess({PLATFORM_PROBE_PATH, "--umask", "077", "lock", SystemRoot::kAppPath,
                               "record", "set-aside " + *identity, "killed"},
                              root.environment());
  ASSERT_EQ(killed.out, "previous:\nrecorded\n") << killed.err;
  ASSERT_EQ(hiddenInApplications(),
            (std::vector<std::string>{SystemRoot::kLockName, SystemRoot::kRecordName}));

  const RunResult run = runAsNobody();

  EXPECT_EQ(run.exitCode(), 255) << run.err;
  const auto log = logLines(root, testsupport::NoLog::kFailsTheTest);
  ASSERT_GE(log.size(), 2u) << run.out;
  EXPECT_EQ(log[0], kAppIsTerminated);
  EXPECT_EQ(log[1], std::string(logtext::kRemovedPreviousVersion) +
                        "/Applications/OrbisaMessenger_temp.app");
  EXPECT_EQ(root.versionAt(), "5.2");
  EXPECT_FALSE(fs::exists(root.host(SystemRoot::kTempAppPath)));
  EXPECT_EQ(hiddenInApplications(), std::vector<std::string>{}) << run.out;
  EXPECT_EQ(relaunchArguments(), (std::vector<std::string>{"/bin"}));
}

// A lock file that nobody may read (an earlier updater's, made for its own account alone) is a
// lock that cannot be taken: nothing is installed, and the log says why.
TEST_F(AsNobody, ALockFileItMayNotReadFailsTheLockAndNothingIsInstalled) {
  baseFolderOfNobodys();
  root.installApp("5.1");
  chownTree(root.host(SystemRoot::kAppPath));
  root.makeUpdateImage(kImageName, kVolumeName, "5.2");
  testsupport::writeFile(root.host("/Applications") / SystemRoot::kLockName, "", 0600);

  const RunResult run = runAsNobody();

  EXPECT_EQ(run.exitCode(), 255) << run.err;
  EXPECT_EQ(logLines(root, testsupport::NoLog::kFailsTheTest),
            (std::vector<std::string>{std::string(logtext::kFailedLock) +
                                          "could not lock "
                                          "\"/Applications/.OrbisaMessenger.app.lock\": Permission "
                                          "denied",
                                      kAppIsTerminated}));
  EXPECT_EQ(root.versionAt(), "5.1");
  EXPECT_EQ(testsupport::entryNames(root.host("/Volumes")), std::vector<std::string>{});
  EXPECT_EQ(relaunchArguments(), (std::vector<std::string>{"/bin"}));
}

/// How /Applications is shared, and the lock's record a run finds there.
struct ForgedRecordCase {
  const char* name;
  bool sticky;         ///< root's, and everyone's to add to (1777); else nobody's
  bool recordOfRoots;  ///< root wrote it, but left it writable by others; else nobody forged it
  std::string why;     ///< what the run says of the record
};
void PrintTo(const ForgedRecordCase& c, std::ostream* os) { *os << c.name; }

class ForgedRecord : public AsNobody, public ::testing::WithParamInterface<ForgedRecordCase> {};

// Someone who may add to /Applications writes a record (identities are there for anyone to
// read with stat) that names a bundle at the set-aside path as the set-aside bundle of a
// killed run, so that root's next run would remove it: root's run does not take the record,
// says so, keeps the bundle, and leaves the record as it found it.
TEST_P(ForgedRecord, IsNotTakenAndWhatItNamesStays) {
  const auto& c = GetParam();
  if (c.sticky) {
    ASSERT_EQ(::chown(root.host("/Applications").c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(root.host("/Applications").c_str(), 01777), 0);
  }
  root.installApp("5.1");
  root.writeDemoBundle(root.host(SystemRoot::kTempAppPath), "a person's");
  root.makeUpdateImage(kImageName, kVolumeName, "5.2");
  const auto identity =
      platform::FileManager().itemIdentity(root.host(SystemRoot::kTempAppPath).string());
  ASSERT_TRUE(identity.has_value());
  std::vector<std::string> forge{PLATFORM_PROBE_PATH,      "lock",  SystemRoot::kAppPath, "record",
                                 "set-aside " + *identity, "killed"};
  if (!c.recordOfRoots) forge = testsupport::asNobody(forge);
  const RunResult forged = testsupport::runProcess(forge, root.environment());
  ASSERT_EQ(forged.out, "previous:\nrecorded\n") << forged.err;
  const fs::path record = root.host("/Applications") / SystemRoot::kRecordName;
  if (c.recordOfRoots) {
    ASSERT_EQ(::chmod(record.c_str(), 0666), 0);
  }
  const auto kept =
      testsupport::snapshot(root.host(SystemRoot::kTempAppPath), testsupport::kMetadataOnly);
  const auto recordBefore = testsupport::readFile(record);

  const RunResult run = root.runUpdater();

  EXPECT_EQ(run.exitCode(), 255) << run.err;
  const auto log = logLines(root, testsupport::NoLog::kFailsTheTest);
  ASSERT_GE(log.size(), 2u) << run.out;
  EXPECT_EQ(log[1], std::string(logtext::kNotTrustingRecord) +
                        "\"/Applications/.OrbisaMessenger.app.record\" (" + c.why +
                        "): what it names is left as it is");
  // The course of a bundle someone left at the set-aside path.
  EXPECT_EQ(testsupport::missingInOrder(
                log, {logtext::kFailedMovingTemp, logtext::kFailedCopy, logtext::kRollbackFailed}),
            std::nullopt)
      << run.out;
  EXPECT_EQ(
      testsupport::snapshotDifference(
          testsupport::snapshot(root.host(SystemRoot::kTempAppPath), testsupport::kMetadataOnly),
          kept),
      "");
  EXPECT_EQ(root.versionAt(), "5.1");
  EXPECT_EQ(testsupport::readFile(record), recordBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForgedRecord,
    ::testing::Values(ForgedRecordCase{"InASharedFolder", false, false,
                                       "owned by uid 65534, not by this account or root"},
                      ForgedRecordCase{"InAStickyFolder", true, false,
                                       "owned by uid 65534, not by this account or root"},
                      ForgedRecordCase{"RootsButWritableByOthers", false, true,
                                       "group and others may write it"}),
    [](const auto& info) { return std::string(info.param.name); });

// A killed run of root's left its set-aside bundle at the set-aside path and nothing at the
// application's, and recorded it; the next run, nobody's, may not move it in a sticky
// /Applications. The bundle is then the installed application: nothing more changes (no image
// is looked for, mounted or installed beside it), and the record stays for a run that can.
TEST_F(AsNobody, ASetAsideBundleThatCannotGoBackEndsTheRunsChanges) {
  baseFolderOfNobodys();
  ASSERT_EQ(::chown(root.host("/Applications").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(root.host("/Applications").c_str(), 01777), 0);
  root.writeDemoBundle(root.host(SystemRoot::kTempAppPath), "5.1");
  root.makeUpdateImage(kImageName, kVolumeName, "5.2");
  const auto identity =
      platform::FileManager().itemIdentity(root.host(SystemRoot::kTempAppPath).string());
  ASSERT_TRUE(identity.has_value());
  const RunResult killed =
      testsupport::runProcess({PLATFORM_PROBE_PATH, "lock", SystemRoot::kAppPath, "record",
                               "set-aside " + *identity, "killed"},
                              root.environment());
  ASSERT_EQ(killed.out, "previous:\nrecorded\n") << killed.err;

  const RunResult run = runAsNobody();

  EXPECT_EQ(run.exitCode(), 255) << run.err;
  const auto log = logLines(root, testsupport::NoLog::kFailsTheTest);
  ASSERT_GE(log.size(), 2u) << run.out;
  EXPECT_EQ(log[0], kAppIsTerminated);
  EXPECT_EQ(
      log[1],
      std::string(logtext::kCouldNotRestorePreviousVersion) +
          "could not move "
          "\"/Applications/OrbisaMessenger_temp.app\" to \"/Applications/OrbisaMessenger.app\": "
          "Operation not permitted");
  // Only the failed relaunch follows.
  for (size_t i = 2; i < log.size(); ++i)
    EXPECT_EQ(log[i].rfind(logtext::kOpenFailed, 0), 0u) << log[i];
  EXPECT_FALSE(fs::exists(fs::symlink_status(root.host(SystemRoot::kAppPath))));
  EXPECT_EQ(root.versionAt(SystemRoot::kTempAppPath), "5.1");
  EXPECT_EQ(testsupport::entryNames(root.host("/Volumes")), std::vector<std::string>{});
  EXPECT_EQ(hiddenInApplications(),
            (std::vector<std::string>{SystemRoot::kLockName, SystemRoot::kRecordName}));
}

}  // namespace
