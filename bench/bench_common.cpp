// What every measure of the benchmark shares.
#include "bench_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace bench {

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

long maxOf(const std::vector<long>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

std::string fmt(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

std::string seconds(double s) { return s < 1 ? fmt("%.1f ms", s * 1000) : fmt("%.3f s", s); }
std::string mib(long kib) { return kib <= 0 ? "-" : fmt("%.1f MiB", double(kib) / 1024); }

void Table::add(Row row) {
  rows_.push_back(std::move(row));
  print(rows_.back());
  (void)std::fflush(stdout);  // each row shows as it comes, through a pipe too
}

void Table::printAll() const {
  std::printf(
      "\n| measure | updater | baseline | ratio | updater peak RSS | baseline peak RSS |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const auto& r : rows_) print(r);
}

void Table::print(const Row& r) {
  std::printf("| %s | %s | %s | %s | %s | %s |\n", r.what.c_str(), r.ours.c_str(),
              r.baseline.c_str(), r.ratio.c_str(), r.ourPeak.c_str(), r.baselinePeak.c_str());
}

void makeFolders(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at == path.size() || path[at] == '/') {
      const std::string part = path.substr(0, at);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
        throw std::runtime_error("mkdir " + part + ": " + std::strerror(errno));
      }
    }
  }
}

void removeTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) runChecked({"/bin/rm", "-rf", "--", path});
}

void settle(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
}

std::string describe(const TreeStats& s) {
  return std::to_string(s.files) + " files, " + std::to_string(s.folders) + " folders, " +
         std::to_string(s.links) + " links, " + std::to_string(s.xattrs) + " with attributes, " +
         fmt("%.1f MiB", double(s.bytes) / kMiB);
}

TreeStats generate(TreeShape::Kind kind, int files, uint64_t bytes, uint64_t seed,
                   const std::string& top, const std::string& executable) {
  TreeShape shape;
  shape.executable = executable;
  shape.kind = kind;
  shape.files = files;
  shape.bytes = bytes;
  shape.seed = seed;
  if (const auto slash = top.rfind('/'); slash != std::string::npos && slash > 0) {
    makeFolders(top.substr(0, slash));
  }
  const auto start = Clock::now();
  const auto stats = generateTree(shape, top);
  std::printf("generated %s: %s in %s\n", top.c_str(), describe(stats).c_str(),
              seconds(std::chrono::duration<double>(Clock::now() - start).count()).c_str());
  return stats;
}

Alternation alternate(int runs, const std::string& settleDir,
                      const std::vector<std::function<CommandResult(int)>>& commands,
                      const std::function<void()>& reset, const std::function<void()>& prepare) {
  const size_t n = commands.size();
  Alternation a{std::vector<std::vector<double>>(n), std::vector<std::vector<long>>(n)};
  for (int round = 0; round < runs; ++round) {
    for (size_t k = 0; k < n; ++k) {
      const size_t which = (static_cast<size_t>(round) + k) % n;
      reset();
      settle(settleDir);
      if (prepare) prepare();
      const auto r = commands[which](round);
      a.seconds[which].push_back(r.seconds);
      a.peaks[which].push_back(r.maxRssKiB);
    }
  }
  reset();
  settle(settleDir);
  return a;
}

Row ratioRow(const std::string& what, const Alternation& a, size_t ours, size_t baseline) {
  const double o = median(a.seconds[ours]), b = median(a.seconds[baseline]);
  return {what,
          seconds(o),
          seconds(b),
          fmt("%.2f", o / b),
          mib(maxOf(a.peaks[ours])),
          mib(maxOf(a.peaks[baseline]))};
}

std::string absolute(const std::string& path) {
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) throw std::runtime_error("no such folder: " + path);
  return resolved;
}

namespace {

double clockSeconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

}  // namespace

double realtimeOffset() {
  const double before = clockSeconds(CLOCK_MONOTONIC);
  const double real = clockSeconds(CLOCK_REALTIME);
  const double after = clockSeconds(CLOCK_MONOTONIC);
  return real - (before + after) / 2;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool waitUntilEnded(int pid, double limit) {
  const auto until = Clock::now() + std::chrono::duration<double>(limit);
  while (Clock::now() < until) {
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace bench
