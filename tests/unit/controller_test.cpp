// The update controller's replacement step against a real file system, for the courses that
// need something to happen in the middle of a copy: in-process, or as a program of its own
// (replacement_step) that a tracer holds at a chosen call while the test acts.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "files.h"
#include "items.h"
#include "lines.h"
#include "linux/syscall_tracer.h"
#include "log/logger.h"
#include "process.h"
#include "process_root.h"
#include "product.h"
#include "system_root.h"
#include "temp_dir.h"
#include "test_main.h"
#include "updater/log_texts.h"
#include "updater/view_controller.h"

namespace {

// Its own process root: the controller works on /Applications in it.
const testsupport::OwnProcessRoot kRoot("controller-root");

namespace fs = std::filesystem;
using testsupport::hostPath;
using testsupport::kAppName;
using testsupport::kVolumeAppPath;
using testsupport::SystemRoot;

/// A bundle's Info.plist, with `version` as its CFBundleVersion.
std::string infoPlist(const std::string& version) {
  return "<plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
         "<string>OrbisaMessenger</string><key>CFBundleVersion</key><string>" +
         version + "</string></dict></plist>";
}

/// A whole bundle of `version` with `files` more files in it.
void writeBundle(const fs::path& bundle, const std::string& version, int files) {
  testsupport::writeFile(bundle / "Contents/Info.plist", infoPlist(version));
  testsupport::writeFile(bundle / "Contents/MacOS/OrbisaMessenger", "#!/bin/sh\n");
  fs::permissions(bundle / "Contents/MacOS/OrbisaMessenger", fs::perms::owner_all);
  testsupport::writeFile(bundle / "Contents/Resources/version.txt", version);
  for (int i = 0; i < files; ++i) {
    const fs::path file =
        bundle / "Contents/Resources" / std::to_string(i % 20) / std::to_string(i);
    testsupport::writeFile(file, version + std::to_string(i));
  }
}

std::string versionOf(const fs::path& bundle) {
  const auto text = testsupport::lines(
      testsupport::readFile(bundle / "Contents/Resources/version.txt").value_or(""));
  return text.empty() ? "" : text.front();
}

/// The log lines added since `mark` (a size of the log's contents).
std::vector<std::string> linesSince(size_t mark) {
  return testsupport::lines(Logger::shared().contents().substr(mark));
}

class Replacement : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(hostPath("/Applications"));
    fs::remove_all(hostPath("/Volumes"));
    fs::create_directories(hostPath("/Applications"));
    controller.appName = kAppName;
    controller.appPath = SystemRoot::kAppPath;
    controller.tempAppPath = SystemRoot::kTempAppPath;
    mark = Logger::shared().contents().size();
  }

  /// Runs the replacement step onto `source` as a program of its own, under a tracer that
  /// calls `act` at each file-changing call of it until `act` says it has acted; the lines the
  /// step logged. Nothing (the test skipped, or failed) when it cannot be traced, did not end
  /// well, or `act` never acted.
  std::optional<std::vector<std::string>> runStepActingAt(
      const std::function<bool(const testsupport::FileCall&)>& act) {
    std::optional<std::vector<std::string>> log;
    runStep(act, log);
    return log;
  }

 private:
  void runStep(const std::function<bool(const testsupport::FileCall&)>& act,
               std::optional<std::vector<std::string>>& log) {
    bool acted = false;
    testsupport::TraceOptions options;
    options.atCall = [&](const testsupport::FileCall& call) {
      if (!acted) acted = act(call);
    };
    const testsupport::TempDir out;
    const auto run =
        testsupport::traceFileCalls({REPLACEMENT_STEP_PATH, source, out / "log"}, {}, options);
    if (run.refused) GTEST_SKIP() << "the step cannot be traced: " << *run.refused;
    EXPECT_FALSE(run.timedOut);
    EXPECT_TRUE(WIFEXITED(run.waitStatus) && WEXITSTATUS(run.waitStatus) == 0) << run.waitStatus;
    EXPECT_TRUE(acted) << "the call to act at never came";
    if (run.timedOut || !acted) return;
    log = testsupport::lines(testsupport::readFile(out / "log").value_or(""));
  }

 protected:
  /// Whether `call` makes the staging folder: the copy has not begun.
  static bool makesTheStagingFolder(const testsupport::FileCall& call) {
    return call.name.rfind("mkdir", 0) == 0 && !call.paths.empty() &&
           call.paths.back() == hostPath("/Applications/") + SystemRoot::kStagingName;
  }

  ViewController controller;
  size_t mark = 0;
  const std::string source = kVolumeAppPath;
};

TEST_F(Replacement, KeepsTheSetAsideBundleWhenNeitherCopyNorRollbackCanFinish) {
  writeBundle(hostPath(controller.appPath), "5.1", 10);
  writeBundle(hostPath(source), "5.2", 40);
  // Something takes appPath while the copy runs: the new bundle cannot be put in place and the
  // old one cannot go back, so the set-aside bundle is all that is left of the application.
  // That happens at the step's first file-changing call once the installed bundle is set
  // aside, the step held there meanwhile.
  const std::vector<fs::path> setAside{hostPath(controller.appPath),
                                       hostPath(controller.tempAppPath)};
  bool isSetAside = false;
  const auto log = runStepActingAt([&](const testsupport::FileCall& call) {
    if (isSetAside) {
      testsupport::writeFile(hostPath(controller.appPath), "not a bundle");
      return true;
    }
    isSetAside = call.name.rfind("rename", 0) == 0 && call.paths == setAside;
    return false;
  });
  if (!log) return;
  ASSERT_EQ(log->size(), 4u);
  EXPECT_EQ((*log)[0], logtext::kMoveToTemp);
  EXPECT_EQ((*log)[1].rfind(logtext::kFailedCopy, 0), 0u) << (*log)[1];
  EXPECT_EQ((*log)[2].rfind(logtext::kRollbackFailed, 0), 0u) << (*log)[2];
  EXPECT_EQ((*log)[3],
            std::string(logtext::kKeptPreviousVersion) + "/Applications/OrbisaMessenger_temp.app");
  EXPECT_EQ(versionOf(hostPath(controller.tempAppPath)), "5.1");
  EXPECT_FALSE(fs::exists(hostPath("/Applications/") + SystemRoot::kStagingName));
}

/// What happens to the volume's bundle once its own checks have passed, and what the checks
/// of the staged copy then say.
struct ChangeCase {
  const char* name;
  void (*change)(const fs::path& bundle);
  std::string refusal;  ///< the "Failed copy:" line
};
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class ChangedAfterTheCheck : public Replacement,
                             public ::testing::WithParamInterface<ChangeCase> {};

// What is checked is the copy, not the volume: an unsigned update whose volume stops holding a
// whole bundle, or turns into an older version, as the copy begins (the staging folder made) is
// refused once staged, and the installed version goes back.
TEST_P(ChangedAfterTheCheck, TheStagedCopyIsRefusedAndTheInstalledVersionComesBack) {
  const auto& c = GetParam();
  writeBundle(hostPath(controller.appPath), "5.1", 10);
  writeBundle(hostPath(source), "5.2", 40);
  const auto log = runStepActingAt([&](const testsupport::FileCall& call) {
    if (!makesTheStagingFolder(call)) return false;
    c.change(hostPath(source));
    return true;
  });
  if (!log) return;
  EXPECT_EQ(*log, (std::vector<std::string>{
                      logtext::kMoveToTemp, c.refusal, logtext::kRollbackSucceed,
                      std::string(logtext::kRemoveTempFailed) +
                          "could not remove \"/Applications/OrbisaMessenger_temp.app\": "
                          "No such file or directory"}));
  EXPECT_EQ(versionOf(hostPath(controller.appPath)), "5.1");
  EXPECT_FALSE(fs::exists(hostPath(controller.tempAppPath)));
}

const std::string kStaged =
    std::string(logtext::kFailedCopy) + "\"/Applications/.OrbisaMessenger.app.updating\" ";

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangedAfterTheCheck,
    ::testing::Values(
        ChangeCase{
            "ItsExecutableRemoved",
            [](const fs::path& bundle) { fs::remove(bundle / "Contents/MacOS/OrbisaMessenger"); },
            kStaged + "has no executable Contents/MacOS/OrbisaMessenger: not an "
                      "application bundle"},
        ChangeCase{"ItsInfoPlistRemoved",
                   [](const fs::path& bundle) { fs::remove(bundle / "Contents/Info.plist"); },
                   kStaged + "has no Contents/Info.plist: not an application bundle"},
        ChangeCase{"AnOlderVersion",
                   [](const fs::path& bundle) {
                     testsupport::writeFile(bundle / "Contents/Info.plist", infoPlist("5.0"));
                   },
                   std::string(logtext::kFailedVerify) +
                       "the new version's CFBundleVersion \"5.0\" is older than the installed "
                       "version's \"5.1\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Replacement, LeftoversOfAnInterruptedRunNeverBlockIt) {
  writeBundle(hostPath(controller.appPath), "5.1", 3);
  writeBundle(hostPath(source), "5.2", 3);
  // Hidden items of ours that a killed run left, whether or not they can be removed: the copy
  // takes names of its own beside them; the run removes them after the relaunch.
  writeBundle(hostPath("/Applications/") + SystemRoot::kStagingName, "half", 2);
  writeBundle(hostPath("/Applications/") + SystemRoot::kRemovingName, "old", 2);

  ASSERT_TRUE(controller.lockApplication());  // as a run does before anything else
  controller.copy(source);

  EXPECT_EQ(linesSince(mark),
            (std::vector<std::string>{logtext::kMoveToTemp, logtext::kCopyComplete}));
  EXPECT_EQ(versionOf(hostPath(controller.appPath)), "5.2");
  EXPECT_FALSE(fs::exists(hostPath(controller.tempAppPath)));
  EXPECT_EQ(versionOf(hostPath("/Applications/") + SystemRoot::kStagingName), "half");
}

}  // namespace
