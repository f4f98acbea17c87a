// The in-memory log: what add() keeps and what it echoes on standard output.
#include "log/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "files.h"
#include "platform/process_info.h"
#include "temp_dir.h"

namespace {

/// Standard output goes to a file while this lives. The echo is written by a thread of its own,
/// so the capture waits for what was written before it starts and before it ends.
class StdoutCapture {
 public:
  explicit StdoutCapture(const std::string& hostFile) : file_(hostFile) {
    EXPECT_TRUE(platform::waitForStandardOutput());
    EXPECT_EQ(std::fflush(stdout), 0);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(hostFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutCapture() { restore(); }
  /// Puts standard output back and returns what was written meanwhile.
  std::string finish() {
    restore();
    return testsupport::readFile(file_).value_or("<missing>");
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    EXPECT_TRUE(platform::waitForStandardOutput());
    EXPECT_EQ(std::fflush(stdout), 0);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string file_;
  int saved_ = -1;
};

TEST(LoggerTest, AddKeepsTheEntryWithOneLineFeedAndEchoesIt) {
  struct Case {
    std::string entry;
    std::string kept;
    const char* why;
  };
  const Case cases[] = {
      {"OrbisaMessenger is terminated", "OrbisaMessenger is terminated\n", "plain line"},
      {"", "\n", "empty entry is an empty line"},
      {"/Volumes/App 3.0\n", "/Volumes/App 3.0\n\n", "output of a tool, ending in a line feed"},
      {"first\nsecond\n\nfourth", "first\nsecond\n\nfourth\n", "embedded line feeds"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte\n", "byte that is not UTF-8"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD", "truncated sequence at the end (prefix checked)"},
      {"Caf\xC3\xA9", "Caf\xC3\xA9\n", "valid UTF-8 kept as it is"},
  };
  testsupport::RootTempDir dir;
  Logger& logger = Logger::shared();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const size_t before = logger.contents().size();
    StdoutCapture capture(dir.host("stdout"));
    logger.add(c.entry);
    const std::string echoed = capture.finish();
    const std::string added = logger.contents().substr(before);
    if (c.kept.back() == '\n') {
      EXPECT_EQ(added, c.kept);
    } else {
      EXPECT_EQ(added.rfind(c.kept, 0), 0u) << added;
      EXPECT_EQ(added.back(), '\n');
    }
    EXPECT_EQ(echoed, added) << "the echo differs from the log";
  }
}

TEST(LoggerTest, EntriesAccumulateInOrder) {
  Logger& logger = Logger::shared();
  const size_t before = logger.contents().size();
  testsupport::RootTempDir dir;
  StdoutCapture capture(dir.host("stdout"));
  logger.add("one");
  logger.add("");
  logger.add("three\n");
  capture.finish();
  EXPECT_EQ(logger.contents().substr(before), "one\n\nthree\n\n");
  EXPECT_EQ(&Logger::shared(), &logger);
}

}  // namespace
