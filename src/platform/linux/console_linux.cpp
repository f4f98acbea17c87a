// The updater's console on a Linux host: the log's echo on standard output and the progress
// indicator on standard error, each written by a queue of its own unless both streams go to one
// place, where one queue keeps their order.
#include "platform/linux/console_linux.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/posix/output_queue.h"
#include "platform/process_info.h"

namespace platform::linux_host::console {
namespace {

using posix::OutputChunk;
using posix::OutputQueue;

constexpr int kDefaultColumns = 80;
constexpr int kMinimumCells = 10;  // a shorter bar says less than the percentage alone
constexpr size_t kQueueCapacity = 1 << 20;
constexpr auto kStallLimit = std::chrono::milliseconds(1500);

constexpr std::string_view kEraseToEnd = "\x1b[K";
constexpr std::string_view kClearLine = "\r\x1b[K";

/// Whether descriptors `a` and `b` lead to one place: the same terminal or other device, or
/// the same file or pipe.
bool sameDestination(int a, int b) {
  struct stat first {};
  struct stat second {};
  if (::fstat(a, &first) != 0 || ::fstat(b, &second) != 0) return false;
  if (S_ISCHR(first.st_mode) && S_ISCHR(second.st_mode)) return first.st_rdev == second.st_rdev;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

/// The width of the terminal on standard error, 0 when unknown.
int terminalColumns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

std::string progressLine(double value) {
  char line[64];
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    std::snprintf(line, sizeof line, "progress %.0f\n", value);
  } else {
    std::snprintf(line, sizeof line, "progress %g\n", value);
  }
  return line;
}

class Console {
 public:
  static Console& instance() {
    static Console* const console = new Console();  // lives until the process ends
    return *console;
  }

  void line(std::string_view text) {
    std::string bytes(text);
    bytes += '\n';
    std::lock_guard<std::mutex> guard(lock_);
    if (linesAboveBar_ && barFraction_) {
      // One group, so that the terminal never shows the line glued to the bar or the bar lost.
      (void)out_->push({{STDERR_FILENO, std::string(kClearLine)},
                        {STDOUT_FILENO, std::move(bytes)},
                        {STDERR_FILENO, barText()}});
    } else {
      (void)out_->push({{STDOUT_FILENO, std::move(bytes)}});
    }
  }

  void progress(double value, double minValue, double maxValue) {
    std::lock_guard<std::mutex> guard(lock_);
    if (barOnTerminal_) {
      barFraction_ = (value - minValue) / (maxValue - minValue);
      (void)err_->push({{STDERR_FILENO, barText()}});
    } else {
      (void)err_->push({{STDERR_FILENO, progressLine(value)}});
    }
  }

  bool wait() {
    const auto since = OutputQueue::Clock::now();
    const bool out = out_->drain(since);
    return (err_ == out_ || err_->drain(since)) && out;
  }

  [[noreturn]] void exit(int status) {
    // Never let go: a line another thread is queuing goes in whole first, nothing after it.
    lock_.lock();
    if (barOnTerminal_ && barFraction_) (void)err_->push({{STDERR_FILENO, "\n"}});
    (void)wait();
    // _exit skips the static destructors that other threads may still be using.
    ::_exit(status & 0xff);
  }

 private:
  Console() : Console(sameDestination(STDOUT_FILENO, STDERR_FILENO)) {}
  explicit Console(bool oneDestination)
      : barOnTerminal_(::isatty(STDERR_FILENO) == 1),
        linesAboveBar_(oneDestination && barOnTerminal_ && ::isatty(STDOUT_FILENO) == 1),
        out_(std::make_shared<OutputQueue>(kQueueCapacity, kStallLimit)),
        // One queue keeps the order of the two streams where they meet (2>&1 too).
        err_(oneDestination ? out_ : std::make_shared<OutputQueue>(kQueueCapacity, kStallLimit)) {}

  /// The bar redrawn over the current line, at the terminal's width of the moment.
  std::string barText() const {
    std::string text = "\r" + progressBar(*barFraction_, terminalColumns());
    text += kEraseToEnd;  // what a wider bar before left
    return text;
  }

  std::mutex lock_;
  const bool barOnTerminal_;
  const bool linesAboveBar_;           ///< standard output is the bar's terminal
  std::optional<double> barFraction_;  ///< once the bar is drawn; progressBar clamps it
  const std::shared_ptr<OutputQueue> out_;
  const std::shared_ptr<OutputQueue> err_;  ///< out_ itself when both go to one place
};

}  // namespace

std::string progressBar(double fraction, int columns) {
  if (columns <= 0) columns = kDefaultColumns;
  fraction = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  // Rounded down, so that a full bar and 100% mean done; the slack absorbs the error of
  // fractions such as 0.29 that a double holds just below their value.
  const auto part = [fraction](int whole) {
    return static_cast<int>(std::floor(fraction * whole + 1e-9));
  };
  char percent[8];
  std::snprintf(percent, sizeof percent, "%3d%%", part(100));
  // The cursor stays on the line: a line as wide as the terminal would wrap on some.
  const int room = columns - 1;
  const int cells = room - static_cast<int>(std::string_view("[] ").size() + std::strlen(percent));
  if (cells >= kMinimumCells) {
    const int filled = part(cells);
    std::string bar = "[";
    bar.append(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(cells - filled), ' ');
    bar += "] ";
    return bar + percent;
  }
  if (room >= static_cast<int>(std::strlen(percent))) return percent;
  return "";
}

void drawProgress(double value, double minValue, double maxValue) {
  Console::instance().progress(value, minValue, maxValue);
}

void exitAfterOutput(int status) { Console::instance().exit(status); }

}  // namespace platform::linux_host::console

namespace platform {

void writeStandardOutputLine(std::string_view text) {
  linux_host::console::Console::instance().line(text);
}

// Standard error too: on one terminal both streams go out through one queue, in order.
bool waitForStandardOutput() { return linux_host::console::Console::instance().wait(); }

}  // namespace platform
