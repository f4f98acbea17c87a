// The fault tests' system root with an old and a new version, and the checks after a kill.
#include "update_rig.h"

#include <gtest/gtest.h>

#include "items.h"
#include "lines.h"
#include "platform/file_manager.h"
#include "product.h"
#include "trees.h"
#include "utf8.h"

namespace faults {

using testsupport::kContentsOnly;
using testsupport::kImageName;
using testsupport::kMetadataOnly;
using testsupport::kVolumeName;
using testsupport::RunResult;
using testsupport::snapshot;
using testsupport::snapshotDifference;
using testsupport::SystemRoot;

Rig::Rig(int files, size_t fileSize, Applications applications) {
  if (applications == Applications::kCloningXfs) {
    refused = testsupport::enterPrivateMountNamespace();
    if (refused) return;
    mounts_ = std::make_unique<testsupport::Mounts>();
    const fs::path before = root.hostRoot() / "applications-before";
    fs::rename(root.host("/Applications"), before);
    refused = mounts_->cloningXfs(images / "applications.img", root.host("/Applications"),
                                  size_t{320} << 20);
    if (refused) return;
    fs::copy(before, root.host("/Applications"),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove_all(before);
  }
  root.writeDemoBundle(pristineOld(), "5.1", files, fileSize);
  oldManifest = snapshot(pristineOld(), kContentsOnly);
  const fs::path source = root.hostRoot() / "new-source";
  root.writeDemoBundle(source / "OrbisaMessenger.app", "5.2", files, fileSize);
  newManifest = snapshot(source / "OrbisaMessenger.app", kContentsOnly);
  root.makeImageOf(source, kImageName, kVolumeName);
  fs::remove_all(source);
}

void Rig::reset() const {
  for (const auto& p :
       {app(), temp(), staging(), removing(), lock(), record(), newRecord(), root.host("/Volumes"),
        root.host("/Applications/Tools/Log.txt"), root.hostRoot() / "relaunch.arguments"}) {
    testsupport::removeIfPresent(p);
  }
  if (mounts_) {
    // Another file system: copies, not links.
    fs::copy(pristineOld(), app(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  } else {
    testsupport::linkCopy(pristineOld(), app());
  }
}

testsupport::Snapshot Rig::outside() const {
  return snapshot(root.hostRoot(), kMetadataOnly,
                  {"Applications/OrbisaMessenger.app", "Applications/OrbisaMessenger_temp.app",
                   std::string("Applications/") + SystemRoot::kStagingName,
                   std::string("Applications/") + SystemRoot::kRemovingName,
                   std::string("Applications/") + SystemRoot::kLockName,
                   std::string("Applications/") + SystemRoot::kRecordName,
                   std::string("Applications/") + SystemRoot::kNewRecordName, "Volumes",
                   "Applications/Tools/Log.txt", "relaunch.arguments", "relaunch.arguments.partial",
                   "pristine-old", "killed.out", "killed.err"});
}

void Rig::recordAsAKilledRun() const {
  const platform::FileManager files;
  std::string text;
  for (const auto& [what, item] : {std::pair{"set-aside", temp()}, std::pair{"staging", staging()},
                                   std::pair{"set-aside", removing()}}) {
    if (const auto identity = files.itemIdentity(item.string())) {
      text += std::string(what) + " " + *identity + "\n";
    }
  }
  const RunResult killed = testsupport::runProcess(
      {PLATFORM_PROBE_PATH, "lock", SystemRoot::kAppPath, "record", text, "killed"},
      root.environment());
  ASSERT_EQ(killed.out, "previous:\nrecorded\n") << killed.err;
}

std::vector<std::string> Rig::volumes() const {
  auto names = testsupport::entryNames(root.host("/Volumes"));
  std::erase_if(names, [](const std::string& name) { return name.rfind(".hdiutil-", 0) == 0; });
  return names;
}

std::unique_ptr<testsupport::Child> Rig::start() const {
  return std::make_unique<testsupport::Child>(
      std::vector<std::string>{root.updaterExecutable().string()}, root.environment(),
      testsupport::SpawnOptions{
          .outFile = killedOut(), .errFile = killedErr(), .ownProcessGroup = true});
}

std::string AfterKill::describe() const {
  std::string s = !appThere ? "set aside only" : appIsNew ? "new in place" : "old in place";
  if (tempThere && appThere) s += " + set-aside bundle";
  if (staging) s += " + staging item";
  if (removing) s += " + bundle being removed";
  return s;
}

void checkAfterKill(const Rig& rig, AfterKill& state) {
  state.appThere = fs::exists(fs::symlink_status(rig.app()));
  state.tempThere = fs::exists(fs::symlink_status(rig.temp()));
  state.staging = fs::exists(fs::symlink_status(rig.staging()));
  state.removing = fs::exists(fs::symlink_status(rig.removing()));
  if (state.appThere) {
    const auto m = snapshot(rig.app(), kContentsOnly);
    state.appIsNew = m == rig.newManifest;
    EXPECT_TRUE(m == rig.oldManifest || m == rig.newManifest)
        << "a partial bundle at appPath; against the old version: "
        << snapshotDifference(m, rig.oldManifest)
        << "; against the new version: " << snapshotDifference(m, rig.newManifest);
  } else {
    ASSERT_TRUE(state.tempThere) << "the installed application is gone";
  }
  if (state.tempThere) {
    const auto d = snapshotDifference(snapshot(rig.temp(), kContentsOnly), rig.oldManifest);
    EXPECT_TRUE(d.empty()) << "tempAppPath holds a partial bundle: " << d;
  }
  for (const auto& name : rig.root.applicationsEntries()) {
    EXPECT_TRUE(name == "Tools" || name == "OrbisaMessenger.app" ||
                name == "OrbisaMessenger_temp.app" || name == SystemRoot::kStagingName ||
                name == SystemRoot::kRemovingName || name == SystemRoot::kLockName ||
                name == SystemRoot::kRecordName || name == SystemRoot::kNewRecordName)
        << "unexpected item in /Applications: " << name;
  }
}

void expectVolumesWhole(const Rig& rig, const std::vector<std::string>& volumesBefore) {
  const auto after = rig.volumes();
  EXPECT_LE(after.size(), volumesBefore.size()) << "the run left a volume of its own attached";
  for (const auto& name : after) {
    const fs::path app = rig.root.host("/Volumes/" + name) / "OrbisaMessenger.app";
    EXPECT_TRUE(snapshotDifference(snapshot(app, kContentsOnly), rig.newManifest).empty())
        << "the volume " << name << " is not whole";
  }
}

void checkSecondRun(const Rig& rig, const std::vector<std::string>& volumesBefore) {
  const RunResult run = rig.root.runUpdater({}, {}, std::chrono::seconds(120));
  EXPECT_TRUE(testsupport::reapAllChildren(std::chrono::seconds(20)));
  ASSERT_FALSE(run.timedOut);
  ASSERT_FALSE(run.signaled) << run.err;
  EXPECT_EQ(run.status, 255) << run.err;
  const auto d = snapshotDifference(snapshot(rig.app(), kContentsOnly), rig.newManifest);
  EXPECT_TRUE(d.empty()) << "after the second run: " << d << "\n" << rig.root.log().value_or("");
  // Nothing of ours is left: a set-aside bundle that the killed run left beside the new
  // version is its own, which its record tells, and goes too.
  EXPECT_EQ(rig.root.applicationsEntries(),
            (std::vector<std::string>{"OrbisaMessenger.app", "Tools"}))
      << rig.root.log().value_or("");
  expectVolumesWhole(rig, volumesBefore);
  EXPECT_TRUE(testsupport::isValidUtf8(rig.root.log().value_or("")));
}

}  // namespace faults
