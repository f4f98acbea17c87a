// What every measure of the benchmark shares: its options, its table, the formatting of its
// figures, files and folders, and the alternation of commands that every comparison is.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bench_process.h"
#include "bench_tree.h"

namespace bench {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = 1 << 20;

double median(std::vector<double> v);
long maxOf(const std::vector<long>& v);
std::string fmt(const char* format, double value);
std::string seconds(double s);
std::string mib(long kib);

struct Row {
  std::string what, ours, baseline, ratio, ourPeak, baselinePeak;
};

/// The benchmark's table: each row printed as it comes, all of them again at the end.
class Table {
 public:
  void add(Row row);
  void printAll() const;

 private:
  static void print(const Row& r);
  std::vector<Row> rows_;
};

struct Options {
  std::string dir;
  std::string build;
  bool full = false;
  int runs = 5;
  int crowd = 2000;  ///< idle processes during the poll and the whole runs
  uint64_t seed = 20240601;
  /// An installed tree of the machine that the real-tree case copies into its bundles.
  std::string realTree = "/usr/share";
  /// Where the road of the relaunch cases goes as an SVG image; empty for nowhere.
  std::string road;
  /// Two builds of a real application for the patch case: its name and the folders holding
  /// each build's files (a package unpacked), the older first.
  struct Pair {
    std::string name, older, newer;
  };
  std::vector<Pair> pairs;
  std::set<std::string> only;
  bool wants(const std::string& part) const { return only.empty() || only.count(part) > 0; }
};

void makeFolders(const std::string& path);
void removeTree(const std::string& path);

/// Writes back what the previous step left dirty, so that no step pays for another's writes.
void settle(const std::string& dir);

std::string describe(const TreeStats& s);

TreeStats generate(TreeShape::Kind kind, int files, uint64_t bytes, uint64_t seed,
                   const std::string& top, const std::string& executable = "");

/// Commands run in turn `runs` times each, each into a fresh destination; every round starts
/// with the next one, so that none always runs right after the same other. Before each
/// command: `reset`, everything written back, then `prepare`, whose writes are left waiting.
struct Alternation {
  std::vector<std::vector<double>> seconds;
  std::vector<std::vector<long>> peaks;
};

Alternation alternate(int runs, const std::string& settleDir,
                      const std::vector<std::function<CommandResult(int)>>& commands,
                      const std::function<void()>& reset,
                      const std::function<void()>& prepare = {});

/// A row for command `ours` of an alternation against command `baseline`.
Row ratioRow(const std::string& what, const Alternation& a, size_t ours = 0, size_t baseline = 1);

std::string absolute(const std::string& path);

/// CLOCK_REALTIME less CLOCK_MONOTONIC: turns the wall-clock times of a trace into the clock
/// that the benchmark's starter and the relaunched application record.
double realtimeOffset();

std::string readText(const std::string& path);
bool exists(const std::string& path);

/// Waits until process `pid` is gone or has ended (a zombie), `limit` seconds at most.
bool waitUntilEnded(int pid, double limit);

}  // namespace bench
