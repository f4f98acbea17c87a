// The disk image tool misbehaving under the updater: killed by a signal, failing with or
// without a word, printing megabytes on both streams or bytes that are not UTF-8, or missing.
// Whatever it does, the run goes on to the log and the relaunch, and the log says what
// happened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "files.h"
#include "lines.h"
#include "linux/clock_shift.h"
#include "linux/syscall_tracer.h"
#include "platform/posix/file_descriptor.h"
#include "process.h"
#include "product.h"
#include "system_root.h"
#include "tree_snapshot.h"
#include "updater/log_texts.h"
#include "utf8.h"

namespace {

namespace fs = std::filesystem;
using testsupport::findLine;
using testsupport::findPrefix;
using testsupport::isValidUtf8;
using testsupport::kImageName;
using testsupport::kVolumeName;
using testsupport::RunResult;
using testsupport::SystemRoot;
using testsupport::treeDifference;

constexpr size_t kFlood = 4 << 20;

/// The start of a line the run logs about its run of the tool's `verb`: the tool, the verb and
/// `text` (one of logtext's kTool texts).
std::string toolLine(const std::string& verb, const char* text) {
  return "/usr/bin/hdiutil " + verb + text;
}

struct ToolCase {
  const char* name;
  const char* verb;  ///< the verb that misbehaves
  std::string mode;  ///< FAULT_HDIUTIL_MODE; empty: the tool is missing
  bool expectNew;    ///< the update still happens (the fault is after the copy)
  std::vector<std::string> expectedLines;  ///< whole lines of the log
  std::vector<std::string> expectedPrefixes;
  /// Every line the misbehaving verb's run added, exactly, where given.
  std::vector<std::string> toolLines = {};
};

/// The lines the run of `verb` added to `log`: for "attach", those between the Download
/// folder's one entry and the volume search; for "detach", those after the copy.
std::vector<std::string> linesOf(const std::string& verb, const std::vector<std::string>& log) {
  const size_t from =
      verb == "attach" ? findLine(log, kImageName) + 1 : findLine(log, logtext::kCopyComplete) + 1;
  const size_t to = verb == "attach" ? findLine(log, logtext::kVolumes, from) : log.size();
  if (from == 0 || from > log.size() || to == std::string::npos) return {"<not found>"};
  return {log.begin() + static_cast<long>(from), log.begin() + static_cast<long>(to)};
}
void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

class ToolFault : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ToolFault, RunGoesOnToTheLogAndTheRelaunch) {
  const auto& c = GetParam();
  SystemRoot root;
  root.installApp("5.1");
  root.writeDemoBundle(root.hostRoot() / "old-copy", "5.1");
  root.makeUpdateImage(kImageName, kVolumeName, "5.2");
  fs::remove(root.host("/usr/bin/hdiutil"));
  // What the tool leaves running, ended with the case whatever its outcome.
  testsupport::LeftRunning leftByTheTool(root.hostRoot() / "tool-left.pid");
  std::map<std::string, std::string> env;
  if (!c.mode.empty()) {
    fs::copy_file(FAULT_HDIUTIL_PATH, root.host("/usr/bin/hdiutil"));
    env = {{"FAULT_HDIUTIL_REAL", REAL_HDIUTIL_PATH},
           {"FAULT_HDIUTIL_VERB", c.verb},
           {"FAULT_HDIUTIL_MODE", c.mode}};
    // A tool that never ends is ended at the time limit, made short here: still long enough
    // for the tool to start and print its line on the busiest machine.
    if (c.mode == "hang") env["UPDATER_TOOL_TIME_LIMIT"] = "10";
    if (c.mode.rfind("orphan:", 0) == 0)
      env["FAULT_HDIUTIL_ORPHAN"] = (root.hostRoot() / "tool-left.pid").string();
  }

  const RunResult run = root.runUpdater({}, env, std::chrono::seconds(120));

  ASSERT_FALSE(run.timedOut);
  ASSERT_FALSE(run.signaled) << run.err;
  EXPECT_EQ(run.status, 255) << run.err;
  if (env.count("FAULT_HDIUTIL_ORPHAN")) {
    // The run ended while what the tool left still held its outputs: that is the case. It has
    // done its part now.
    EXPECT_TRUE(leftByTheTool.running()) << "the tool left nothing running";
    leftByTheTool.end();
  }
  const auto text = root.log();
  ASSERT_TRUE(text.has_value()) << "no log";
  EXPECT_TRUE(isValidUtf8(*text));
  const auto log = testsupport::lines(*text);
  for (const auto& line : c.expectedLines) {
    EXPECT_NE(findLine(log, line), std::string::npos) << "no line \"" << line << "\"";
  }
  for (const auto& prefix : c.expectedPrefixes) {
    EXPECT_NE(findPrefix(log, prefix), std::string::npos)
        << "no line starting \"" << prefix << "\"";
  }
  if (!c.toolLines.empty()) {
    EXPECT_EQ(linesOf(c.verb, log), c.toolLines);
  }
  // The exit status is said only by a tool that said nothing itself.
  const std::string status = toolLine(c.verb, logtext::kToolExitedWithStatus);
  EXPECT_EQ(findPrefix(log, status) != std::string::npos, c.mode.rfind("exit:", 0) == 0) << *text;
  if (c.expectNew) {
    EXPECT_EQ(root.versionAt(), "5.2");
  } else {
    EXPECT_EQ(treeDifference(root.host(SystemRoot::kAppPath), root.hostRoot() / "old-copy"), "");
  }
  EXPECT_EQ(root.applicationsEntries(), (std::vector<std::string>{"OrbisaMessenger.app", "Tools"}));
  EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
  // Everything logged was echoed, then the application's path.
  EXPECT_EQ(run.out, *text + "/Applications/OrbisaMessenger.app\n");
}

const std::string kAttachSignaled = toolLine("attach", logtext::kToolEndedBySignal);

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolFault,
    ::testing::Values(
        ToolCase{"AttachKilled",
                 "attach",
                 "signal:9",
                 false,
                 {logtext::kFailToGetVolumePath},
                 {},
                 {"partial output before the signal", "", "", kAttachSignaled + "9"}},
        ToolCase{"AttachCrashes",
                 "attach",
                 "signal:11",
                 false,
                 {kAttachSignaled + "11", logtext::kFailToGetVolumePath},
                 {}},
        ToolCase{"AttachFailsSilently",
                 "attach",
                 "exit:3",
                 false,
                 {logtext::kFailToGetVolumePath},
                 {},
                 {"", "", toolLine("attach", logtext::kToolExitedWithStatus) + "3"}},
        // Its own message is the trace; no line of ours beside it.
        ToolCase{"AttachFailsWithAMessage",
                 "attach",
                 "noisy-exit:1",
                 false,
                 {logtext::kFailToGetVolumePath},
                 {},
                 {"", "hdiutil: attach failed: resource busy (fake)", ""}},
        ToolCase{"AttachPrintsMegabytes",
                 "attach",
                 "flood:" + std::to_string(kFlood),
                 false,
                 {"flood out end", "flood err end", logtext::kFailToGetVolumePath},
                 {}},
        ToolCase{"AttachPrintsBytesThatAreNotUtf8",
                 "attach",
                 "badbytes",
                 false,
                 {"/Volumes/\xEF\xBF\xBD\xEF\xBF\xBD bad \xEF\xBF\xBD( name",
                  logtext::kFailToGetVolumePath},
                 {"hdiutil: \xEF\xBF\xBD"}},
        // A detach that fails leaves the volume; the new version is in place all the same.
        ToolCase{"DetachKilled",
                 "detach",
                 "signal:9",
                 true,
                 {logtext::kMoveToTemp, logtext::kCopyComplete,
                  toolLine("detach", logtext::kToolEndedBySignal) + "9"},
                 {}},
        ToolCase{"DetachFailsSilently",
                 "detach",
                 "exit:1",
                 true,
                 {logtext::kCopyComplete},
                 {},
                 {"", "", toolLine("detach", logtext::kToolExitedWithStatus) + "1"}},
        ToolCase{"DetachFailsWithAMessage",
                 "detach",
                 "noisy-exit:1",
                 true,
                 {logtext::kCopyComplete},
                 {},
                 {"", "hdiutil: detach failed: resource busy (fake)", ""}},
        ToolCase{"DetachPrintsMegabytes",
                 "detach",
                 "flood:" + std::to_string(kFlood),
                 true,
                 {logtext::kCopyComplete, "flood out end", "flood err end"},
                 {}},
        // What the tool leaves behind holding its outputs (for longer than the test waits)
        // does not hold the run up once the tool has ended.
        ToolCase{"AttachLeavesAHelperHoldingItsOutputs",
                 "attach",
                 "orphan:600",
                 true,
                 {logtext::kMoveToTemp, logtext::kCopyComplete},
                 {}},
        ToolCase{"AttachHangs",
                 "attach",
                 "hang",
                 false,
                 {"hanging", kAttachSignaled + "9", logtext::kFailToGetVolumePath},
                 {}},
        ToolCase{"DetachHangs",
                 "detach",
                 "hang",
                 true,
                 {logtext::kCopyComplete, toolLine("detach", logtext::kToolEndedBySignal) + "9"},
                 {}},
        ToolCase{"Missing",
                 "attach",
                 "",
                 false,
                 {logtext::kFailToGetVolumePath},
                 {toolLine("attach", logtext::kToolCouldNotStart)}}),
    [](const auto& info) { return std::string(info.param.name); });

// Left as it is, the time limit of the tool is ten minutes of the updater's clock. That clock is
// moved forward while its attach hangs, the run held at each poll of its wait for the tool:
// moved to nine and a half minutes, the wait polls on; moved to ten and a half, the tool is
// ended before the next poll.
TEST(ToolTimeLimit, IsTenMinutesUnlessShortened) {
  SystemRoot root;
  root.installApp("5.1");
  root.makeUpdateImage(kImageName, kVolumeName, "5.2");
  fs::remove(root.host("/usr/bin/hdiutil"));
  fs::copy_file(FAULT_HDIUTIL_PATH, root.host("/usr/bin/hdiutil"));
  const testsupport::ClockShift clock(root.hostRoot() / "clock.shift");
  auto env = root.environment();
  for (const auto& [key, value] : clock.environment()) env[key] = value;
  env["FAULT_HDIUTIL_REAL"] = REAL_HDIUTIL_PATH;
  env["FAULT_HDIUTIL_VERB"] = "attach";
  env["FAULT_HDIUTIL_MODE"] = "hang";
  env["UPDATER_TOOL_TIME_LIMIT"] = "";  // whatever the tests' own environment says

  // Each poll of the wait comes after a look at the clock, and only a tool still running is
  // polled for: a poll after a move of the clock says the tool outlived it.
  enum class Stage { kToolStarting, kMovedShortOfTheLimit, kMovedPastTheLimit, kPolledPast };
  Stage stage = Stage::kToolStarting;
  std::vector<fs::path> toolOutputs;
  testsupport::TraceOptions options;
  options.limit = std::chrono::seconds(120);
  options.alsoStopAt = {"poll", "ppoll"};
  options.atCall = [&](const testsupport::FileCall& call) {
    const bool onPipes = !call.paths.empty() &&
                         std::all_of(call.paths.begin(), call.paths.end(), [](const fs::path& p) {
                           return p.string().rfind("pipe:", 0) == 0;
                         });
    if (!call.firstThread || call.name.find("poll") == std::string::npos || !onPipes) return;
    if (toolOutputs.empty()) toolOutputs = call.paths;
    if (call.paths != toolOutputs) return;
    switch (stage) {
      case Stage::kToolStarting:
        clock.set(std::chrono::seconds(9 * 60 + 30));
        stage = Stage::kMovedShortOfTheLimit;
        break;
      case Stage::kMovedShortOfTheLimit:
        clock.set(std::chrono::seconds(10 * 60 + 30));
        stage = Stage::kMovedPastTheLimit;
        break;
      case Stage::kMovedPastTheLimit:
        // Far enough for any limit the run might have instead, so that it ends.
        clock.set(std::chrono::hours(24 * 365));
        stage = Stage::kPolledPast;
        break;
      case Stage::kPolledPast: break;
    }
  };
  const auto run = testsupport::traceFileCalls({root.updaterExecutable().string()}, env, options);
  if (run.refused) GTEST_SKIP() << "the updater cannot be traced: " << *run.refused;

  ASSERT_FALSE(run.timedOut);
  EXPECT_TRUE(WIFEXITED(run.waitStatus) && WEXITSTATUS(run.waitStatus) == 255) << run.waitStatus;
  EXPECT_NE(stage, Stage::kToolStarting) << "the wait for the tool never polled";
  EXPECT_NE(stage, Stage::kMovedShortOfTheLimit) << "the tool was ended before ten minutes";
  EXPECT_NE(stage, Stage::kPolledPast) << "the tool outlived ten and a half minutes";
  const auto log = testsupport::lines(root.log().value_or(""));
  EXPECT_NE(findLine(log, kAttachSignaled + "9"), std::string::npos);
  EXPECT_NE(findLine(log, logtext::kFailToGetVolumePath), std::string::npos);
  EXPECT_EQ(root.versionAt(), "5.1");
  EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
}

TEST(ToolFloods, EveryByteOfBothStreamsReachesTheLog) {
  SystemRoot root;
  root.installApp("5.1");
  root.makeUpdateImage(kImageName, kVolumeName, "5.2");
  fs::remove(root.host("/usr/bin/hdiutil"));
  fs::copy_file(FAULT_HDIUTIL_PATH, root.host("/usr/bin/hdiutil"));
  const RunResult run = root.runUpdater({},
                                        {{"FAULT_HDIUTIL_REAL", REAL_HDIUTIL_PATH},
                                         {"FAULT_HDIUTIL_VERB", "attach"},
                                         {"FAULT_HDIUTIL_MODE", "flood:" + std::to_string(kFlood)}},
                                        std::chrono::seconds(120));
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 255);
  const auto log = root.log().value_or("");
  EXPECT_NE(log.find("\n" + std::string(kFlood, 'o') + "\nflood out end\n"), std::string::npos);
  EXPECT_NE(log.find("\n" + std::string(kFlood, 'e') + "\nflood err end\n"), std::string::npos);
}

// The tool and the relaunched application start as programs started from the desktop do:
// standard input on the null device, every signal at its default, none blocked, whatever the
// updater ignores for itself.
class ChildrenOfTheRun : public ::testing::Test {
 protected:
  /// 5.1 installed, an image of 5.2, and a tool that records how it was started in
  /// `toolState` and hands each call to the real one.
  void SetUp() override {
    root.installApp("5.1");
    root.makeUpdateImage(kImageName, kVolumeName, "5.2");
    fs::remove(root.host("/usr/bin/hdiutil"));
    fs::copy_file(FAULT_HDIUTIL_PATH, root.host("/usr/bin/hdiutil"));
  }

  SystemRoot root;
  const fs::path toolState = root.hostRoot() / "tool.state";
};

TEST_F(ChildrenOfTheRun, StartWithDefaultSignalsAndNoInput) {
  const fs::path appState = root.hostRoot() / "app.state";
  const RunResult run = root.runUpdater({}, {{"FAULT_HDIUTIL_REAL", REAL_HDIUTIL_PATH},
                                             {"FAULT_HDIUTIL_STATE", toolState.string()},
                                             {"DEMO_APP_STATE", appState.string()}});
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 255) << run.err;
  EXPECT_EQ(root.versionAt(), "5.2");
  const std::string pristine = "SigIgn=0000000000000000 SigBlk=0000000000000000";
  const std::string tool = pristine + " stdin=/dev/null fds=0,1,2";
  EXPECT_EQ(testsupport::lines(testsupport::readFile(toolState).value_or("")),
            (std::vector<std::string>{tool, tool}));
  ASSERT_TRUE(root.relaunchArguments().has_value());
  EXPECT_EQ(testsupport::lines(testsupport::readFile(appState).value_or("")),
            (std::vector<std::string>{pristine + " stdin=/dev/null"}));
}

// A descriptor the updater inherited (here the write end of a pipe its parent reads to its
// end) does not reach the tool: what the tool leaves behind cannot hold that pipe open.
TEST_F(ChildrenOfTheRun, ToolGetsNoDescriptorTheUpdaterInherited) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const platform::posix::ScopedFd readEnd(ends[0]);
  platform::posix::ScopedFd writeEnd(ends[1]);
  auto env = root.environment();
  env["FAULT_HDIUTIL_REAL"] = REAL_HDIUTIL_PATH;
  env["FAULT_HDIUTIL_STATE"] = toolState.string();
  const RunResult run = testsupport::runProcess({root.updaterExecutable().string()}, env,
                                                std::chrono::seconds(60), {}, {writeEnd.get()});
  writeEnd.reset();
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 255) << run.err;
  EXPECT_EQ(root.versionAt(), "5.2");
  const auto calls = testsupport::lines(testsupport::readFile(toolState).value_or(""));
  ASSERT_EQ(calls.size(), 2u);  // attach, detach
  for (const auto& call : calls) EXPECT_TRUE(call.ends_with(" fds=0,1,2")) << call;
}

}  // namespace
