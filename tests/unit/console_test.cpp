// The console's pieces on their own: the progress bar as drawn for a terminal's width, and the
// output queue that keeps a stream nobody reads from holding up its writers.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "lines.h"
#include "platform/linux/console_linux.h"
#include "platform/posix/output_queue.h"

namespace {

using platform::linux_host::console::progressBar;
using platform::posix::OutputQueue;
using Clock = OutputQueue::Clock;

std::string bar(int filled, int empty, const char* percent) {
  return "[" + std::string(static_cast<size_t>(filled), '#') +
         std::string(static_cast<size_t>(empty), ' ') + "] " + percent;
}

TEST(ProgressBarTest, FollowsTheWidthAndNeverFillsTheLine) {
  struct Case {
    double fraction;
    int columns;
    std::string expected;
    const char* why;
  };
  const Case cases[] = {
      {0.5, 20, bar(6, 6, " 50%"), "the bar takes the line less one column"},
      {1.0, 20, bar(12, 0, "100%"), "full"},
      {0.0, 20, bar(0, 12, "  0%"), "empty"},
      {0.999, 20, bar(11, 1, " 99%"), "nearly done is not shown as done"},
      {0.29, 20, bar(3, 9, " 29%"), "a percentage a double holds just below its value"},
      {0.3, 0, bar(21, 51, " 30%"), "unknown width taken as 80 columns"},
      {0.1, 18, bar(1, 9, " 10%"), "the narrowest bar has ten cells"},
      {0.1, 17, " 10%", "too narrow for ten cells: the percentage alone"},
      {1.0, 5, "100%", "the narrowest percentage"},
      {1.0, 4, "", "nothing fits"},
      {1.7, 20, bar(12, 0, "100%"), "past the end is full"},
      {-0.5, 20, bar(0, 12, "  0%"), "before the start is empty"},
      {std::nan(""), 20, bar(0, 12, "  0%"), "not a number is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(progressBar(c.fraction, c.columns), c.expected);
  }
}

TEST(ProgressBarTest, IsShorterThanEveryWidth) {
  for (int columns = 1; columns <= 300; ++columns) {
    for (const double fraction : {0.0, 0.37, 1.0}) {
      EXPECT_LT(progressBar(fraction, columns).size(), static_cast<size_t>(columns))
          << columns << " columns at " << fraction;
    }
  }
}

/// A pipe whose ends close themselves; the read end can be drained by a thread of its own.
class PipeFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  void TearDown() override {
    closeWriteEnd();
    if (reader_.valid()) {
      ASSERT_EQ(reader_.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
    if (fds_[0] >= 0) ::close(fds_[0]);
  }

  int writeEnd() const { return fds_[1]; }
  void closeWriteEnd() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

  /// Fills the pipe so that the next write blocks.
  void fill() {
    const int flags = ::fcntl(fds_[1], F_GETFL);
    ::fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, 'x');
    ssize_t n;
    while ((n = ::write(fds_[1], block.data(), block.size())) > 0)
      filled_ += static_cast<size_t>(n);
    ::fcntl(fds_[1], F_SETFL, flags);
  }
  size_t filled() const { return filled_; }

  /// Starts reading everything until the write end is closed.
  void startReading() {
    reader_ = std::async(std::launch::async, [fd = fds_[0]] {
      std::string all;
      char buffer[65536];
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        all.append(buffer, static_cast<size_t>(n));
      return all;
    });
  }
  /// Closes the write end and returns all that was read.
  std::string everythingRead() {
    closeWriteEnd();
    if (reader_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the reader did not end";
      return {};
    }
    return reader_.get();
  }

 private:
  int fds_[2] = {-1, -1};
  size_t filled_ = 0;
  std::future<std::string> reader_;
};

/// Drains `queue`, trying again while its destination keeps taking, for up to `limit`.
bool drainWithin(OutputQueue& queue, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!queue.drain(Clock::now())) {
    if (Clock::now() > deadline) return false;
  }
  return true;
}

using OutputQueueTest = PipeFixture;

TEST_F(OutputQueueTest, AReaderGetsEveryLineWholeAndInOrderFromManyWriters) {
  startReading();
  constexpr int kWriters = 4;
  constexpr int kLines = 500;
  const std::string big(1 << 20, 'b');  // more than the queue and the pipe hold
  {
    // The queue is much smaller than what goes through it: writers wait for room.
    OutputQueue queue(4096, std::chrono::seconds(30));
    std::atomic<int> dropped{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kLines; ++i) {
          if (!queue.push({{writeEnd(), std::to_string(w) + " " + std::to_string(i) + "\n"}}))
            ++dropped;
          if (w == 0 && i == kLines / 2 && !queue.push({{writeEnd(), big + "\n"}})) ++dropped;
        }
      });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(dropped.load(), 0);
    EXPECT_TRUE(queue.drain(Clock::now()));
  }
  const auto lines = testsupport::lines(everythingRead());
  std::vector<int> next(kWriters, 0);
  int bigSeen = 0;
  for (const auto& line : lines) {
    if (line == big) {
      ++bigSeen;
      continue;
    }
    const auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << "a line cut or mixed: " << line.substr(0, 40);
    const int w = std::stoi(line.substr(0, space));
    ASSERT_GE(w, 0);
    ASSERT_LT(w, kWriters);
    EXPECT_EQ(line.substr(space + 1), std::to_string(next[static_cast<size_t>(w)]++))
        << "writer " << w;
  }
  EXPECT_EQ(bigSeen, 1);
  EXPECT_EQ(next, std::vector<int>(kWriters, kLines));
}

TEST_F(OutputQueueTest, ADestinationThatTakesNothingDropsLinesAndTakesAgainWhenRead) {
  fill();
  OutputQueue queue(1024, std::chrono::milliseconds(100));
  auto pushes = std::async(std::launch::async, [&] {
    std::vector<bool> accepted;
    for (int i = 0; i < 100; ++i) {
      accepted.push_back(
          queue.push({{writeEnd(), "line " + std::to_string(i) + std::string(90, '.') + "\n"}}));
    }
    return accepted;
  });
  ASSERT_EQ(pushes.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "a writer waited on a destination that takes nothing";
  const std::vector<bool> accepted = pushes.get();
  EXPECT_NE(std::count(accepted.begin(), accepted.end(), false), 0) << "nothing was dropped";
  EXPECT_FALSE(queue.drain(Clock::now()));

  // Someone reads at last: what was queued goes out, and so does what comes after.
  startReading();
  ASSERT_TRUE(drainWithin(queue, std::chrono::seconds(30)));
  EXPECT_TRUE(queue.push({{writeEnd(), "late\n"}}));
  ASSERT_TRUE(drainWithin(queue, std::chrono::seconds(30)));

  const std::string all = everythingRead();
  ASSERT_GE(all.size(), filled());
  EXPECT_EQ(all.substr(0, filled()), std::string(filled(), 'x'));
  std::vector<std::string> expected;
  for (size_t i = 0; i < accepted.size(); ++i) {
    if (accepted[i]) expected.push_back("line " + std::to_string(i) + std::string(90, '.'));
  }
  expected.push_back("late");
  EXPECT_EQ(testsupport::lines(all.substr(filled())), expected)
      << "what was accepted is not exactly what was written, whole and in order";
}

}  // namespace
