// runChildProcess: the executable is found inside the system root, both outputs come back
// raw and whole, and the way the child ended is reported.
#include "platform/child_process.h"

#include <sys/stat.h>
#include <csignal>

#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "lines.h"
#include "noisy_pattern.h"
#include "process.h"
#include "process_root.h"
#include "temp_dir.h"
#include "unit_root.h"
#include "wait.h"

namespace {

using platform::ChildProcessResult;
using platform::runChildProcess;
using Outcome = ChildProcessResult::Outcome;
using namespace std::chrono_literals;

/// Long enough for any child here that ends by itself.
constexpr std::chrono::milliseconds kNoLimit = 60s;

/// Runs noisy_child from inside the root; aborts the binary when it has not ended in a minute.
ChildProcessResult runNoisy(const std::vector<std::string>& arguments,
                            std::chrono::milliseconds limit = kNoLimit) {
  testsupport::Watchdog watchdog(90s, "noisy_child");
  return runChildProcess(unit::kNoisyChild, arguments, limit);
}

/// The value of a "Name:" line of /proc/PID/status text, or "<none>".
std::string statusField(const std::string& status, const std::string& name) {
  const auto at = status.find(name + ":");
  if (at == std::string::npos) return "<none>";
  const auto start = status.find_first_not_of(" \t", at + name.size() + 1);
  return status.substr(start, status.find('\n', start) - start);
}

/// Ignores and blocks signals in the calling thread for as long as it lives, as the updater
/// itself does with SIGPIPE.
class SignalsIgnoredAndBlocked {
 public:
  SignalsIgnoredAndBlocked() {
    for (const int signo : {SIGPIPE, SIGUSR1, SIGHUP})
      saved_.emplace_back(signo, std::signal(signo, SIG_IGN));
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &oldMask_);
  }
  ~SignalsIgnoredAndBlocked() {
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    for (const auto& [signo, handler] : saved_) (void)std::signal(signo, handler);
  }

 private:
  std::vector<std::pair<int, void (*)(int)>> saved_;
  sigset_t oldMask_;
};

std::vector<std::string> splitAtNul(const std::string& bytes) {
  EXPECT_TRUE(bytes.empty() || bytes.back() == '\0') << "output does not end with a NUL";
  return testsupport::split(bytes, '\0');
}

TEST(ChildProcessTest, MegabytesOnBothStreamsInterleavedArriveWholeWithoutStalling) {
  constexpr size_t kMegabytes = 8;
  const auto result = runNoisy({"flood", std::to_string(kMegabytes)});
  ASSERT_EQ(result.outcome, Outcome::kExited);
  EXPECT_EQ(result.code, 0);
  const size_t size = kMegabytes * 1024 * 1024;
  ASSERT_EQ(result.standardOutput.size(), size);
  ASSERT_EQ(result.standardError.size(), size);
  // Compared without printing eight megabytes on a mismatch.
  EXPECT_TRUE(result.standardOutput == noisy::flood(1, size)) << "standard output differs";
  EXPECT_TRUE(result.standardError == noisy::flood(2, size)) << "standard error differs";
}

TEST(ChildProcessTest, RawBytesThatAreNotUtf8AreKeptRaw) {
  const auto result = runNoisy({"bytes"});
  ASSERT_EQ(result.outcome, Outcome::kExited);
  EXPECT_EQ(result.standardOutput, noisy::rawOut());
  EXPECT_EQ(result.standardError, noisy::rawErr());
}

TEST(ChildProcessTest, ExitStatusIsReported) {
  for (const int status : {0, 1, 3, 127, 255}) {
    SCOPED_TRACE(status);
    const auto result = runNoisy({"exit", std::to_string(status)});
    EXPECT_EQ(result.outcome, Outcome::kExited);
    EXPECT_EQ(result.code, status);
    EXPECT_FALSE(result.startError.has_value());
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, "");
  }
}

TEST(ChildProcessTest, EndingBySignalIsReportedWithTheSignal) {
  for (const int signo : {SIGTERM, SIGKILL, SIGINT, SIGHUP, SIGUSR1, SIGPIPE}) {
    SCOPED_TRACE(strsignal(signo));
    const auto result = runNoisy({"signal", std::to_string(signo)});
    EXPECT_EQ(result.outcome, Outcome::kSignaled);
    EXPECT_EQ(result.code, signo);
  }
}

TEST(ChildProcessTest, ArgumentsArriveUnchangedWithNoShellInBetween) {
  const std::vector<std::string> arguments = {
      "argv",
      "two words",
      "  leading and trailing  ",
      "'single' \"double\" quotes",
      "$(touch /tmp/unit-should-not-exist) `touch /tmp/unit-should-not-exist` $HOME ${PATH}",
      "semi; colon && and || or | pipe > redirect < in & background",
      "*.dmg ? [a-z] ~",
      "line one\nline two\r\n",
      "tab\there",
      "back\\slash",
      "not UTF-8: \xFF\xFE \xC3\x28",
      "",
      "-v",
      "--flag=value",
  };
  const auto result = runNoisy(arguments);
  ASSERT_EQ(result.outcome, Outcome::kExited);
  ASSERT_EQ(result.code, 0);
  const auto received = splitAtNul(result.standardOutput);
  ASSERT_EQ(received.size(), arguments.size() + 1);
  EXPECT_EQ(received[0], unit::kNoisyChild) << "argument 0 is the path inside the root";
  for (size_t i = 0; i < arguments.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(received[i + 1], arguments[i]);
  }
  struct stat st {};
  EXPECT_NE(::lstat("/tmp/unit-should-not-exist", &st), 0) << "a shell ran the arguments";
}

TEST(ChildProcessTest, TheChildHasTheCallersEnvironment) {
  const auto result = runNoisy({"env", "UNIT_ENV_MARK"});
  ASSERT_EQ(result.outcome, Outcome::kExited);
  EXPECT_EQ(result.standardOutput, unit::kEnvMark);
}

TEST(ChildProcessTest, AMissingExecutableCouldNotStart) {
  const auto result = runChildProcess("/usr/bin/missing-tool", {"attach", "/x.dmg"}, kNoLimit);
  EXPECT_EQ(result.outcome, Outcome::kCouldNotStart);
  ASSERT_TRUE(result.startError.has_value());
  EXPECT_EQ(result.startError->code(), std::errc::no_such_file_or_directory);
  const std::string text = result.startError->localizedDescription();
  EXPECT_NE(text.find("/usr/bin/missing-tool"), std::string::npos) << text;
  EXPECT_EQ(text.find(testsupport::processRoot()), std::string::npos) << text;
}

TEST(ChildProcessTest, TheExecutableIsLookedUpInsideTheRoot) {
  // The host path of a program that exists on the host does not exist inside the root.
  const auto host =
      runChildProcess(testsupport::hostPath(unit::kNoisyChild), {"exit", "0"}, kNoLimit);
  EXPECT_EQ(host.outcome, Outcome::kCouldNotStart);
  ASSERT_TRUE(host.startError.has_value());
  EXPECT_EQ(host.startError->code(), std::errc::no_such_file_or_directory);
  // "/bin/sh" inside the root is missing as well, though the host has one.
  const auto shell = runChildProcess("/bin/sh", {"-c", "exit 0"}, kNoLimit);
  EXPECT_EQ(shell.outcome, Outcome::kCouldNotStart);
}

// A link at the executable's path, or on the way to it, is resolved inside the root: to a
// program inside the root it runs that one, and it never runs a program of the host outside.
TEST(ChildProcessTest, ALinkToTheProgramLeadsNoFurtherThanTheRoot) {
  testsupport::RootTempDir dir("/usr/bin");
  std::string up;
  for (int i = 0; i < 64; ++i) up += "../";
  const std::string outside = NOISY_CHILD_PATH;  // the build's copy, on the host
  struct Case {
    const char* name;
    std::string target;
    bool runs;
  };
  const Case cases[] = {
      {"absolute-inside", unit::kNoisyChild, true},
      {"climbing-inside", up + std::string(unit::kNoisyChild).substr(1), true},
      {"absolute-outside", outside, false},
      {"climbing-outside", up + outside.substr(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_symlink(c.target, dir.host(c.name));
    const auto result = runChildProcess(dir.path(c.name), {"exit", "3"}, kNoLimit);
    if (c.runs) {
      EXPECT_EQ(result.outcome, Outcome::kExited);
      EXPECT_EQ(result.code, 3);
      continue;
    }
    EXPECT_EQ(result.outcome, Outcome::kCouldNotStart);
    ASSERT_TRUE(result.startError.has_value());
    EXPECT_EQ(result.startError->code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(result.startError->localizedDescription(),
              "could not start \"" + dir.path(c.name) + "\": No such file or directory");
  }
}

TEST(ChildProcessTest, AFileThatIsNotAProgramCouldNotStart) {
  testsupport::RootTempDir dir("/usr/bin");
  testsupport::writeFile(dir.host("data"), "just data\n", 0644);
  for (const std::string& path : {dir.path("data"), dir.path()}) {
    SCOPED_TRACE(path);
    const auto result = runChildProcess(path, {}, kNoLimit);
    EXPECT_EQ(result.outcome, Outcome::kCouldNotStart);
    ASSERT_TRUE(result.startError.has_value());
    EXPECT_EQ(result.startError->code(), std::errc::permission_denied);
  }
}

TEST(ChildProcessTest, TheChildStartsWithEverySignalAtItsDefaultAndNoneBlocked) {
  const SignalsIgnoredAndBlocked updaterLike;
  const auto result = runNoisy({"status"});
  ASSERT_EQ(result.outcome, Outcome::kExited) << result.standardError;
  EXPECT_EQ(statusField(result.standardOutput, "SigIgn"), "0000000000000000");
  EXPECT_EQ(statusField(result.standardOutput, "SigBlk"), "0000000000000000");
}

TEST(ChildProcessTest, StandardInputIsTheNullDevice) {
  const auto result = runNoisy({"stdin"});
  ASSERT_EQ(result.outcome, Outcome::kExited) << result.standardError;
  EXPECT_EQ(result.standardOutput, "/dev/null\n0 bytes");
}

TEST(ChildProcessTest, WhatTheChildLeftHoldingItsOutputsDoesNotHoldTheWaitUp) {
  // The child prints, leaves a process of its own holding both outputs for a minute, and
  // exits: the wait ends soon after, with what the child printed. That process is this test's
  // to end.
  testsupport::RootTempDir dir;
  testsupport::LeftRunning orphan(dir.host("orphan.pid"));
  const auto start = std::chrono::steady_clock::now();
  const auto result = runNoisy({"orphan", "60", dir.host("orphan.pid")});
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(orphan.running()) << "the child left nothing running";
  ASSERT_EQ(result.outcome, Outcome::kExited);
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.standardOutput, "before the orphan\n");
  EXPECT_FALSE(result.timedOut);
  EXPECT_LT(waited, 30s) << "the wait followed the orphan instead of the child";
}

TEST(ChildProcessTest, AChildPastTheTimeLimitIsEndedWithWhatItStarted) {
  const auto start = std::chrono::steady_clock::now();
  // Long enough for the child to start and print its line on the busiest machine.
  const auto result = runNoisy({"hang"}, 5s);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(result.outcome, Outcome::kSignaled);
  EXPECT_EQ(result.code, SIGKILL);
  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.standardOutput, "hanging\n");
  EXPECT_LT(waited, 30s);
}

}  // namespace
