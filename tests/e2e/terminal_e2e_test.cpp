// The built updater with its standard output and error on pseudo-terminals and pipes: on one
// terminal the log is printed above a bar that stays on the last line; elsewhere each stream
// holds what it always did; and a stream nobody reads never holds the run up.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "lines.h"
#include "process.h"
#include "product.h"
#include "system_root.h"
#include "updater/log_texts.h"

namespace {

using testsupport::kAppIsTerminated;
using testsupport::kImageName;
using testsupport::kVolumeName;
using testsupport::lines;
using testsupport::SystemRoot;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kRelaunchPath = "/Applications/OrbisaMessenger.app";

/// Where a stream of the updater goes.
enum class Sink {
  kTerminal,       ///< the pseudo-terminal the updater runs on
  kOtherTerminal,  ///< a second pseudo-terminal
  kPipe,           ///< a pipe the test reads
  kUnreadPipe,     ///< a pipe that is full before the run starts and that nobody reads
};

/// How a run on a terminal ended and what each place received.
struct TerminalRun {
  bool timedOut = false;
  int waitStatus = 0;
  std::string terminal;
  std::string otherTerminal;
  std::string out;  ///< standard output, when it went to a pipe the test reads
  std::string err;  ///< standard error, likewise

  int exitCode() const { return !timedOut && WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }
};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void setCloseOnExec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

/// A pipe whose write end holds as much as the pipe takes, so that the next write blocks.
void fillPipe(int writeEnd) {
  const int flags = ::fcntl(writeEnd, F_GETFL);
  ::fcntl(writeEnd, F_SETFL, flags | O_NONBLOCK);
  const std::string block(4096, 'x');
  while (::write(writeEnd, block.data(), block.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  // The updater shares this open file: it must see a pipe that blocks.
  ::fcntl(writeEnd, F_SETFL, flags);
}

/// Runs the updater of `root` in a new session on a pseudo-terminal `columns` wide, with its
/// standard output and error sent to `out` and `err`; reads every terminal and read pipe until
/// the updater has ended, or kills it after `limit`.
TerminalRun runOnTerminal(const SystemRoot& root, Sink out, Sink err, unsigned short columns,
                          std::chrono::seconds limit = std::chrono::seconds(60)) {
  TerminalRun run;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;

  int otherMaster = -1;
  int otherSlave = -1;
  if (out == Sink::kOtherTerminal || err == Sink::kOtherTerminal) {
    if (::openpty(&otherMaster, &otherSlave, nullptr, nullptr, &size) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
      return run;
    }
    setCloseOnExec(otherMaster);
    setCloseOnExec(otherSlave);
  }
  // For each stream: the descriptor the child gets (-1: the terminal) and the parent's end.
  int childEnd[2] = {-1, -1};
  int parentEnd[2] = {-1, -1};
  const Sink sinks[2] = {out, err};
  for (int i = 0; i < 2; ++i) {
    if (sinks[i] == Sink::kOtherTerminal) childEnd[i] = otherSlave;
    if (sinks[i] != Sink::kPipe && sinks[i] != Sink::kUnreadPipe) continue;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << std::strerror(errno);
      return run;
    }
    parentEnd[i] = fds[0];
    childEnd[i] = fds[1];
    if (sinks[i] == Sink::kUnreadPipe) fillPipe(fds[1]);
  }

  std::vector<std::string> args{root.updaterExecutable().string()};
  std::vector<std::string> env =
      testsupport::environmentStrings(testsupport::environmentWith(root.environment()));
  auto argv = testsupport::execPointers(args);
  auto envp = testsupport::execPointers(env);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    // Only calls that are safe after fork in a process that may have threads.
    for (int i = 0; i < 2; ++i) {
      if (childEnd[i] >= 0 && ::dup2(childEnd[i], STDOUT_FILENO + i) < 0) ::_exit(126);
    }
    // Nothing else the tests hold reaches the updater.
    ::close_range(3, ~0u, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  closeFd(otherSlave);
  for (int i = 0; i < 2; ++i) {
    if (sinks[i] == Sink::kPipe || sinks[i] == Sink::kUnreadPipe) closeFd(childEnd[i]);
  }
  if (pid < 0) {
    ADD_FAILURE() << "forkpty: " << std::strerror(errno);
    closeFd(otherMaster);
    for (int& fd : parentEnd) closeFd(fd);
    return run;
  }

  // The readers: a terminal's master reports EIO once nothing holds its other side.
  struct Reader {
    int* fd;
    std::string* sink;
  };
  std::vector<Reader> readers{{&master, &run.terminal}};
  if (otherMaster >= 0) readers.push_back({&otherMaster, &run.otherTerminal});
  if (out == Sink::kPipe) readers.push_back({&parentEnd[0], &run.out});
  if (err == Sink::kPipe) readers.push_back({&parentEnd[1], &run.err});

  const auto deadline = Clock::now() + limit;
  bool reaped = false;
  char buffer[65536];
  for (;;) {
    if (!reaped && ::waitpid(pid, &run.waitStatus, WNOHANG) == pid) reaped = true;
    std::vector<pollfd> fds;
    for (const auto& r : readers) {
      if (*r.fd >= 0) fds.push_back({*r.fd, POLLIN, 0});
    }
    if (fds.empty() && reaped) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      run.timedOut = true;
      break;
    }
    // A short poll also notices the end of a child whose streams someone else still holds.
    if (::poll(fds.data(), fds.size(), std::min<int>(50, static_cast<int>(left.count()))) < 0 &&
        errno != EINTR) {
      break;
    }
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      for (const auto& r : readers) {
        if (*r.fd != p.fd) continue;
        const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
        if (n > 0) {
          r.sink->append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          closeFd(*r.fd);
        }
      }
    }
  }
  if (!reaped) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &run.waitStatus, 0);
  }
  closeFd(master);
  closeFd(otherMaster);
  for (int& fd : parentEnd) closeFd(fd);
  return run;
}

/// A terminal's screen, rebuilt from what it was sent: printable text, "\r", "\n" and the
/// erase to the end of the line "\x1b[K", with lines that wrap at the screen's width. Anything
/// else is recorded as unexpected.
struct Screen {
  struct Row {
    std::string text;
    bool continued = false;  ///< goes on from the row above: the line wrapped
  };
  std::vector<Row> rows{1};
  size_t column = 0;
  std::string unexpected;

  /// The lines shown, wrapped rows joined again; the last one is the cursor's.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& row : rows) {
      if (row.continued && !out.empty()) {
        out.back() += row.text;
      } else {
        out.push_back(row.text);
      }
    }
    return out;
  }
  /// Whether any line was wider than the screen.
  bool wrapped() const {
    for (const auto& row : rows) {
      if (row.continued) return true;
    }
    return false;
  }
};

Screen emulate(const std::string& bytes, size_t columns) {
  Screen screen;
  size_t row = 0;
  const auto newRow = [&](bool continued) {
    ++row;
    if (row == screen.rows.size()) screen.rows.push_back({"", continued});
  };
  for (size_t i = 0; i < bytes.size() && screen.unexpected.empty(); ++i) {
    const char c = bytes[i];
    if (c == '\r') {
      screen.column = 0;
    } else if (c == '\n') {
      newRow(false);
      screen.column = std::min(screen.column, columns - 1);
    } else if (c == '\x1b') {
      if (bytes.compare(i, 3, "\x1b[K") != 0) {
        screen.unexpected = "an escape sequence other than erase-line at byte " + std::to_string(i);
        break;
      }
      // A cursor waiting to wrap sits on the last column.
      std::string& text = screen.rows[row].text;
      text.resize(std::min(text.size(), std::min(screen.column, columns - 1)));
      screen.column = std::min(screen.column, columns - 1);
      i += 2;
    } else if (c >= 0x20 && c < 0x7f) {
      if (screen.column == columns) {  // the wrap waits for the next character
        newRow(true);
        screen.column = 0;
      }
      std::string& target = screen.rows[row].text;
      if (target.size() < screen.column + 1) target.resize(screen.column + 1, ' ');
      target[screen.column++] = c;
    } else {
      screen.unexpected =
          "byte " + std::to_string(static_cast<unsigned char>(c)) + " at " + std::to_string(i);
    }
  }
  return screen;
}

/// What a terminal that only received standard output shows: each line feed as "\r\n".
std::string asOnTerminal(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

/// The bar at `percent` in a screen `columns` wide: whole, shorter than the screen, about as
/// wide as it.
void expectFinalBar(const std::string& bar, size_t columns, int percent) {
  const std::string shown = (percent < 100 ? " " : "") + std::to_string(percent) + "%";
  EXPECT_TRUE(std::regex_match(bar, std::regex(R"(\[#* *\] +\d+%)"))) << "\"" << bar << "\"";
  EXPECT_EQ(bar.substr(bar.size() - shown.size()), shown) << bar;
  if (percent == 100) {
    EXPECT_EQ(bar.find(' '), bar.size() - shown.size() - 1) << "the full bar has gaps: " << bar;
  }
  EXPECT_LT(bar.size(), columns) << "the bar fills the line and may wrap";
  EXPECT_GE(bar.size(), columns * 3 / 4) << "the bar does not follow the terminal's width";
}

std::vector<std::string> progressValues(const std::string& err) {
  std::vector<std::string> out;
  for (const auto& line : lines(err)) {
    EXPECT_EQ(line.rfind("progress ", 0), 0u) << line;
    out.push_back(line.substr(std::min<size_t>(9, line.size())));
  }
  return out;
}

struct WiringCase {
  const char* name;
  Sink out;
  Sink err;
  unsigned short columns;
  bool withImage;                     ///< a full update; otherwise there is nothing to install
  std::vector<std::string> progress;  ///< the indicator's values, in order
  std::string image = kImageName;     ///< the image's name in the Download folder
};
void PrintTo(const WiringCase& c, std::ostream* os) { *os << c.name; }

const std::vector<std::string> kFullCourse{"10", "20", "30", "50", "70", "90", "100"};

class Wiring : public ::testing::TestWithParam<WiringCase> {};

TEST_P(Wiring, EachStreamShowsWhatItShouldAndTheBarStaysBelowTheLog) {
  const auto& c = GetParam();
  SystemRoot root;
  root.installApp("5.1");
  if (c.withImage) root.makeUpdateImage(c.image, kVolumeName, "5.2");

  const TerminalRun run = runOnTerminal(root, c.out, c.err, c.columns);

  ASSERT_FALSE(run.timedOut) << run.terminal;
  EXPECT_EQ(run.exitCode(), 255) << run.terminal;
  EXPECT_EQ(root.versionAt(), c.withImage ? "5.2" : "5.1");
  EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
  const auto log = root.log();
  ASSERT_TRUE(log.has_value()) << "no Log.txt";
  const std::string output = *log + kRelaunchPath + "\n";
  const int finalPercent = std::stoi(c.progress.back());

  if (c.out == Sink::kTerminal && c.err == Sink::kTerminal) {
    const Screen screen = emulate(run.terminal, c.columns);
    ASSERT_EQ(screen.unexpected, "") << run.terminal;
    // Every line of the log whole on a line of its own, then the bar, then the cursor.
    std::vector<std::string> shown = screen.lines();
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown.back(), "") << "the bar is not on a line of its own at the end";
    shown.pop_back();
    const std::string bar = shown.back();
    shown.pop_back();
    EXPECT_EQ(shown, lines(output));
    expectFinalBar(bar, c.columns, finalPercent);
    // Where the log itself fits, nothing wraps: no bar was ever drawn wider than the screen.
    size_t widest = 0;
    for (const auto& line : lines(output)) widest = std::max(widest, line.size());
    if (widest < c.columns) {
      EXPECT_FALSE(screen.wrapped()) << run.terminal;
    }
    return;
  }

  // Apart, standard output is exactly the log and the relaunched path, wherever it goes.
  if (c.out == Sink::kPipe) {
    EXPECT_EQ(run.out, output);
  } else {
    EXPECT_EQ(c.out == Sink::kTerminal ? run.terminal : run.otherTerminal, asOnTerminal(output));
  }
  // And standard error is the bar alone, or a line per change on a pipe.
  if (c.err == Sink::kPipe) {
    EXPECT_EQ(progressValues(run.err), c.progress);
    return;
  }
  const std::string& errTerminal = c.err == Sink::kTerminal ? run.terminal : run.otherTerminal;
  const Screen screen = emulate(errTerminal, c.columns);
  ASSERT_EQ(screen.unexpected, "") << errTerminal;
  const auto shown = screen.lines();
  ASSERT_EQ(shown.size(), 2u) << errTerminal;
  expectFinalBar(shown[0], c.columns, finalPercent);
  EXPECT_EQ(shown[1], "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Wiring,
    ::testing::Values(
        WiringCase{"BothOnOneTerminal", Sink::kTerminal, Sink::kTerminal, 100, true, kFullCourse},
        // Narrower than most log lines: they wrap, the bar never does.
        WiringCase{"BothOnANarrowTerminal", Sink::kTerminal, Sink::kTerminal, 20, true,
                   kFullCourse},
        WiringCase{
            "BothOnOneTerminalShortCourse", Sink::kTerminal, Sink::kTerminal, 100, false, {"10"}},
        WiringCase{"OutputToAPipe", Sink::kPipe, Sink::kTerminal, 100, true, kFullCourse},
        WiringCase{"ErrorToAPipe", Sink::kTerminal, Sink::kPipe, 100, true, kFullCourse},
        WiringCase{"TwoTerminals", Sink::kTerminal, Sink::kOtherTerminal, 100, true, kFullCourse},
        WiringCase{"TwoTerminalsTheOtherWayRound", Sink::kOtherTerminal, Sink::kTerminal, 100, true,
                   kFullCourse},
        // The log's echo of a name that would set the title, clear the screen and fake a line:
        // the terminal gets it written out, and nothing but the bar's own erase-line.
        WiringCase{"AHostileNameOnOneTerminal", Sink::kTerminal, Sink::kTerminal, 100, true,
                   kFullCourse, "Orbisa\x1B]0;pwned\x07\x1B[2J\nforged\r\x1B[1A-5.2.dmg"}),
    [](const auto& info) { return std::string(info.param.name); });

struct UnreadCase {
  const char* name;
  Sink out;
  Sink err;
};
void PrintTo(const UnreadCase& c, std::ostream* os) { *os << c.name; }

class UnreadOutput : public ::testing::TestWithParam<UnreadCase> {};

TEST_P(UnreadOutput, AFullPipeNobodyReadsNeverHoldsTheRunUpNorTheOtherStream) {
  const auto& c = GetParam();
  SystemRoot root;
  root.installApp("5.1");
  root.makeUpdateImage(kImageName, kVolumeName, "5.2");

  // Before, the first line written to such a pipe blocked the run for good.
  const TerminalRun run = runOnTerminal(root, c.out, c.err, 80);

  ASSERT_FALSE(run.timedOut) << "the run did not end";
  EXPECT_EQ(run.exitCode(), 255);
  EXPECT_EQ(root.versionAt(), "5.2");
  EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
  const auto text = root.log();
  const auto log = lines(text.value_or(""));
  ASSERT_GE(log.size(), 3u) << "no whole Log.txt";
  EXPECT_EQ(log.front(), kAppIsTerminated);
  const auto copied = std::find(log.begin(), log.end(), logtext::kCopyComplete);
  ASSERT_NE(copied, log.end());
  ASSERT_NE(copied + 1, log.end()) << "the log stops before the detach";
  EXPECT_NE(copied[1].find("ejected"), std::string::npos) << copied[1];
  // A stream that is read gets all of its own, whatever happens to the other.
  if (c.out == Sink::kPipe) {
    EXPECT_EQ(run.out, *text + kRelaunchPath + "\n");
  }
  if (c.err == Sink::kPipe) {
    EXPECT_EQ(progressValues(run.err), kFullCourse);
  }
  EXPECT_EQ(run.terminal, "") << "nothing goes to the terminal the streams were taken from";
}

INSTANTIATE_TEST_SUITE_P(Cases, UnreadOutput,
                         ::testing::Values(UnreadCase{"BothStreams", Sink::kUnreadPipe,
                                                      Sink::kUnreadPipe},
                                           UnreadCase{"OutputOnly", Sink::kUnreadPipe, Sink::kPipe},
                                           UnreadCase{"ErrorOnly", Sink::kPipe, Sink::kUnreadPipe}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
