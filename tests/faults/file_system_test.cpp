// File systems that refuse the updater's writes, made for real in a private mount namespace:
// /Applications filling up in the middle of the copy, and a read-only base folder; and a disk
// that fails to flush one file of the staged copy (strace's fault injection).
#include <gtest/gtest.h>

#include "files.h"
#include "lines.h"
#include "linux/mount_namespace.h"
#include "linux/strace_log.h"
#include "log/logger.h"
#include "product.h"
#include "system_root.h"
#include "tree_snapshot.h"
#include "updater/log_texts.h"

namespace {

namespace fs = std::filesystem;
using testsupport::enterPrivateMountNamespace;
using testsupport::findPrefix;
using testsupport::kImageName;
using testsupport::kMetadataOnly;
using testsupport::kVolumeName;
using testsupport::kVolumePath;
using testsupport::Mounts;
using testsupport::RunResult;
using testsupport::snapshot;
using testsupport::snapshotDifference;
using testsupport::SystemRoot;
using testsupport::treeDifference;

class FileSystemFault : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto refused = enterPrivateMountNamespace()) {
      GTEST_SKIP() << "needs a private mount namespace: " << *refused;
    }
  }

  SystemRoot root;
  Mounts mounts;  // declared after the root, so unmounted before the root is removed
};

TEST_F(FileSystemFault, ApplicationsFillingUpDuringTheCopyRollsBackByteForByte) {
  // /Applications becomes a small file system of its own; the updater's folder is bound back
  // into it from the disk, so that only the copy of the bundle uses the small one.
  const fs::path tools = root.hostRoot() / "tools-on-disk";
  fs::rename(root.host(SystemRoot::kBase), tools);
  if (auto refused = mounts.tmpfs(root.host("/Applications"), 64 << 20)) GTEST_SKIP() << *refused;
  fs::create_directories(root.host(SystemRoot::kBase));
  if (auto refused = mounts.bind(tools, root.host(SystemRoot::kBase), false))
    GTEST_SKIP() << *refused;

  root.installApp("5.1", 200, 20000);
  root.writeDemoBundle(root.hostRoot() / "old-copy", "5.1", 200, 20000);
  root.makeUpdateImage(kImageName, kVolumeName, "5.2", 200, 20000);
  // Room for about half of the new bundle.
  const size_t used = testsupport::usedBytes(root.host("/Applications"));
  ASSERT_FALSE(mounts.resizeTmpfs(root.host("/Applications"), used + used / 2).has_value());
  const std::vector<std::string> runsOwn{"Applications", "Volumes", "relaunch.arguments",
                                         "tools-on-disk/Log.txt"};
  const auto outside = snapshot(root.hostRoot(), kMetadataOnly, runsOwn);

  const RunResult run = root.runUpdater();

  ASSERT_FALSE(run.timedOut);
  ASSERT_FALSE(run.signaled) << run.err;
  EXPECT_EQ(run.status, 255) << run.err;
  EXPECT_EQ(treeDifference(root.host(SystemRoot::kAppPath), root.hostRoot() / "old-copy"), "");
  EXPECT_EQ(root.applicationsEntries(), (std::vector<std::string>{"OrbisaMessenger.app", "Tools"}));
  EXPECT_EQ(snapshotDifference(snapshot(root.hostRoot(), kMetadataOnly, runsOwn), outside), "");
  EXPECT_FALSE(fs::exists(root.host(kVolumePath))) << "the volume was not detached";
  const auto log = testsupport::logLines(root);
  const size_t first = findPrefix(log, kVolumePath, findPrefix(log, logtext::kVolumes)) + 1;
  ASSERT_LT(first + 3, log.size()) << root.log().value_or("");
  EXPECT_EQ(log[first], logtext::kMoveToTemp);
  EXPECT_EQ(log[first + 1].rfind(logtext::kFailedCopy, 0), 0u) << log[first + 1];
  EXPECT_NE(log[first + 1].find("No space left on device"), std::string::npos) << log[first + 1];
  EXPECT_EQ(log[first + 2], logtext::kRollbackSucceed);
  EXPECT_EQ(log[first + 3].rfind(logtext::kRemoveTempFailed, 0), 0u) << log[first + 3];
  EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
}

TEST_F(FileSystemFault, ReadOnlyBaseFolderKeepsTheOldLogAndSaysSoOnStandardOutput) {
  root.installApp("5.1");
  root.makeUpdateImage(kImageName, kVolumeName, "5.2");
  const fs::path oldLog = root.host(SystemRoot::kBase) / "Log.txt";
  testsupport::writeFile(oldLog, "the log of an earlier run\n");
  const fs::path base = root.host(SystemRoot::kBase);
  if (auto refused = mounts.bind(base, base, true)) GTEST_SKIP() << *refused;

  const RunResult run = root.runUpdater();

  ASSERT_FALSE(run.timedOut);
  ASSERT_FALSE(run.signaled) << run.err;
  EXPECT_EQ(run.status, 255) << run.err;
  EXPECT_EQ(testsupport::readFile(oldLog), "the log of an earlier run\n");
  const auto out = testsupport::lines(run.out);
  // The removal failure is part of the log, so it is echoed like every entry; the failure to
  // write the log can go nowhere but standard output.
  const size_t removal = findPrefix(out, logtext::kFailedMovingTemp);
  ASSERT_NE(removal, std::string::npos) << run.out;
  EXPECT_NE(out[removal].find("Log.txt"), std::string::npos) << out[removal];
  EXPECT_NE(out[removal].find("Read-only file system"), std::string::npos) << out[removal];
  const size_t written = findPrefix(out, Logger::kWriteFailed, removal);
  ASSERT_NE(written, std::string::npos) << run.out;
  EXPECT_NE(out[written].find("Log.txt"), std::string::npos) << out[written];
  // The update itself does not depend on the base folder.
  EXPECT_EQ(root.versionAt(), "5.2");
  EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
}

TEST(FailedFlush, KeepsTheNewVersionOutAndPutsTheOldOneBack) {
  // The disk fails to flush one file of the staged copy, while the copy is checked: the new
  // version must not take the installed one's place, whatever the check found.
  const auto strace = testsupport::findStrace();
  if (!strace) GTEST_SKIP() << "strace is not installed (scripts/deps.sh installs it)";
  SystemRoot root;
  root.installApp("5.1", 20, 1000);
  root.writeDemoBundle(root.hostRoot() / "old-copy", "5.1", 20, 1000);
  root.makeUpdateImage(kImageName, kVolumeName, "5.2", 20, 1000);
  const fs::path staged =
      root.host("/Applications") / SystemRoot::kStagingName / "Contents/Info.plist";
  std::vector<std::string> command{strace->string(),
                                   "-f",
                                   "-qq",
                                   "-o",
                                   "/dev/null",
                                   "-P",
                                   staged.string(),
                                   "-e",
                                   "trace=fsync,fdatasync",
                                   "-e",
                                   "inject=fsync,fdatasync:error=EIO",
                                   "--",
                                   root.updaterExecutable().string()};
  const RunResult run =
      testsupport::runProcess(command, root.environment(), std::chrono::seconds(120));

  ASSERT_FALSE(run.timedOut);
  if (run.status != 255 && run.err.find("strace") != std::string::npos) {
    GTEST_SKIP() << "strace cannot trace here: " << run.err;
  }
  EXPECT_EQ(run.status, 255) << run.err;
  EXPECT_EQ(treeDifference(root.host(SystemRoot::kAppPath), root.hostRoot() / "old-copy"), "");
  EXPECT_EQ(root.applicationsEntries(), (std::vector<std::string>{"OrbisaMessenger.app", "Tools"}));
  const auto log = testsupport::logLines(root);
  const size_t failed = findPrefix(log, logtext::kFailedCopy);
  ASSERT_NE(failed, std::string::npos) << root.log().value_or("");
  EXPECT_NE(log[failed].find("Info.plist"), std::string::npos) << log[failed];
  EXPECT_NE(log[failed].find("Input/output error"), std::string::npos) << log[failed];
  ASSERT_LT(failed + 1, log.size());
  EXPECT_EQ(log[failed + 1], logtext::kRollbackSucceed);
  EXPECT_EQ(findPrefix(log, logtext::kCopyComplete), std::string::npos);
  EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
}

}  // namespace
