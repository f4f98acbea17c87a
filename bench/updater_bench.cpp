// The updater's benchmark: its tree copy against `cp -a`, its tree removal against `rm -rf`, one
// poll of the running applications among many processes, whole updater runs in a throwaway
// system root (the time to relaunch of a signed update against attaching the image, copying
// the bundle with `cp -a` and `sync`, and its parts), the check of the signature and the flush
// of a staged copy against the copy itself, and the disk image tool's attach against
// `bsdtar -x` and detach against `rm -rf`, and the peak memory of runs whose check meets a
// hostile signature file or a genuine one of 50,000 items. Every comparison runs alternately in the
// same process, so a noisy machine slows both sides alike; the figures that matter are the ratios.
//
//   updater_bench suite --dir DIR --build BUILD [--scale small|full] [--runs N] [--seed S]
//                       [--crowd N]
//                       [--only copy,remove,small,poll,run,relaunch,parts,attach,signature]
//   updater_bench gen bundle|small|small-bundle DIR [--files N] [--bytes B] [--seed S]
//   updater_bench compare A B
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "bench_tree.h"
#include "platform/code_signature.h"
#include "platform/linux/code_resources_linux.h"
#include "platform/linux/code_signing_linux.h"
#include "platform/workspace.h"

namespace {

using bench::CommandResult;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = 1 << 20;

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

struct Row {
  std::string what, ours, baseline, ratio, ourPeak, baselinePeak;
};

class Table {
 public:
  void add(Row row) {
    rows_.push_back(std::move(row));
    print(rows_.back());
    std::fflush(stdout);
  }
  void printAll() const {
    std::printf(
        "\n| measure | updater | baseline | ratio | updater peak RSS | baseline peak RSS |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const auto& r : rows_) print(r);
  }

 private:
  static void print(const Row& r) {
    std::printf("| %s | %s | %s | %s | %s | %s |\n", r.what.c_str(), r.ours.c_str(),
                r.baseline.c_str(), r.ratio.c_str(), r.ourPeak.c_str(), r.baselinePeak.c_str());
  }
  std::vector<Row> rows_;
};

struct Options {
  std::string dir;
  std::string build;
  bool full = false;
  int runs = 5;
  int crowd = 2000;  ///< idle processes during the poll and the whole runs
  uint64_t seed = 20240601;
  std::set<std::string> only;
  bool wants(const std::string& part) const { return only.empty() || only.count(part) > 0; }
};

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
  if (::lstat(path.c_str(), &st) == 0) bench::runChecked({"/bin/rm", "-rf", "--", path});
}

/// Writes back what the previous step left dirty, so that no step pays for another's writes.
void settle(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
}

std::string describe(const bench::TreeStats& s) {
  return std::to_string(s.files) + " files, " + std::to_string(s.folders) + " folders, " +
         std::to_string(s.links) + " links, " + std::to_string(s.xattrs) + " with attributes, " +
         fmt("%.1f MiB", double(s.bytes) / kMiB);
}

bench::TreeStats generate(bench::TreeShape::Kind kind, int files, uint64_t bytes, uint64_t seed,
                          const std::string& top, const std::string& executable = "") {
  bench::TreeShape shape;
  shape.executable = executable;
  shape.kind = kind;
  shape.files = files;
  shape.bytes = bytes;
  shape.seed = seed;
  if (const auto slash = top.rfind('/'); slash != std::string::npos && slash > 0) {
    makeFolders(top.substr(0, slash));
  }
  const auto start = Clock::now();
  const auto stats = bench::generateTree(shape, top);
  std::printf("generated %s: %s in %s\n", top.c_str(), describe(stats).c_str(),
              seconds(std::chrono::duration<double>(Clock::now() - start).count()).c_str());
  return stats;
}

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
                      const std::function<void()>& prepare = {}) {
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

/// A row for command `ours` of an alternation against command `baseline`.
Row ratioRow(const std::string& what, const Alternation& a, size_t ours = 0, size_t baseline = 1) {
  const double o = median(a.seconds[ours]), b = median(a.seconds[baseline]);
  return {what,
          seconds(o),
          seconds(b),
          fmt("%.2f", o / b),
          mib(maxOf(a.peaks[ours])),
          mib(maxOf(a.peaks[baseline]))};
}

// ---------------------------------------------------------------------------------------------

std::string absolute(const std::string& path) {
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) throw std::runtime_error("no such folder: " + path);
  return resolved;
}

double clockSeconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

/// CLOCK_REALTIME less CLOCK_MONOTONIC: turns the wall-clock times of a trace into the clock
/// that the benchmark's starter and the relaunched application record.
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

/// Waits until process `pid` is gone or has ended (a zombie), `limit` seconds at most.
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

// -- the parts of a traced run ----------------------------------------------------------------

/// One system call of the updater's main thread, or its end (call "+++"), from an strace log
/// made with -f -ttt -T.
struct TracedCall {
  double start = 0, end = 0;
  std::string call, text;
  long result = -1;
};

/// The main thread's calls of a trace whose first line is the updater's execve. Every
/// process and thread is traced with a seccomp filter, so that only the listed calls stop;
/// set_robust_list and rseq must be among them: strace lets a new thread run free only after
/// its first stop, and stops a thread that never had one at each of its calls, which makes
/// the copy's workers several times slower.
std::vector<TracedCall> readTrace(const std::string& path) {
  std::vector<TracedCall> calls;
  std::ifstream in(path);
  int mainThread = 0;
  bool unfinished = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    int pid = 0;
    TracedCall c;
    if (!(fields >> pid >> c.start)) continue;
    if (mainThread == 0) mainThread = pid;
    if (pid != mainThread) continue;
    std::getline(fields, c.text);
    c.text.erase(0, c.text.find_first_not_of(' '));
    c.end = c.start;
    const auto finish = [](TracedCall& call, const std::string& text) {
      if (const auto lt = text.rfind('<'); lt != std::string::npos && text.back() == '>') {
        call.end = call.start + std::atof(text.c_str() + lt + 1);
      }
      if (const auto eq = text.rfind(") = "); eq != std::string::npos) {
        call.result = std::atol(text.c_str() + eq + 4);
      }
    };
    if (c.text.rfind("<... ", 0) == 0) {
      if (unfinished) {
        calls.back().text += c.text;
        finish(calls.back(), c.text);
        calls.back().end = std::max(calls.back().end, c.start);
      }
      unfinished = false;
      continue;
    }
    if (c.text.rfind("---", 0) == 0) continue;
    if (c.text.rfind("+++", 0) == 0) {
      c.call = "+++";
    } else {
      c.call = c.text.substr(0, c.text.find('('));
      unfinished = c.text.find("<unfinished ...>") != std::string::npos;
      if (!unfinished) finish(c, c.text);
    }
    calls.push_back(c);
  }
  return calls;
}

/// When the tool's stand-in saw each verb start and end, CLOCK_MONOTONIC.
struct ToolSpans {
  double attachStart = -1, attachEnd = -1, detachStart = -1, detachEnd = -1;
};

/// The parts of a run up to the relaunched application's start, and then to the run's end,
/// on the trace's clock: `offset` turns the monotonic times of the tool's stand-in and of the
/// application (`appStart`) into it. Boundaries: the tool's starts and ends, the renames, the
/// starts of the worker threads of the copy, of the check and of the flush, the start of the
/// thread that opens the application, and the application's own record. The flushes are not
/// traced: a stop at each of a flush of every file would slow it down several times.
std::optional<std::vector<std::pair<std::string, double>>> spansOf(
    const std::vector<TracedCall>& calls, const ToolSpans& tool, double offset, double appStart,
    std::string& problem) {
  if (calls.empty() || calls.front().call != "execve") {
    problem = "the trace does not start with the updater's execve";
    return std::nullopt;
  }
  const double t0 = calls.front().start;
  appStart += offset;
  const double attachStart = tool.attachStart + offset, attachEnd = tool.attachEnd + offset;
  const double detachStart = tool.detachStart + offset, detachEnd = tool.detachEnd + offset;
  double setAside = -1, placing = -1, end = -1, opener = -1;
  std::vector<double> workers;  // threads started between the set-aside and the placing
  for (const auto& c : calls) {
    const bool thread = (c.call == "clone3" || c.call == "clone") &&
                        c.text.find("CLONE_THREAD") != std::string::npos;
    const bool renamed = c.call.rfind("rename", 0) == 0 && c.result == 0;
    if (c.call == "+++") {
      end = c.end;
    } else if (renamed && setAside < 0 &&
               c.text.find("\"OrbisaMessenger.app\"") != std::string::npos &&
               c.text.find("\"OrbisaMessenger_temp.app\"") != std::string::npos) {
      setAside = c.end;
    } else if (renamed && setAside >= 0 && placing < 0 &&
               c.text.find("\".OrbisaMessenger.app.updating\"") != std::string::npos) {
      placing = c.start;
    } else if (thread && setAside >= 0 && placing < 0) {
      workers.push_back(c.start);
    } else if (thread && c.start > detachEnd && opener < 0) {
      opener = c.start;
    }
  }
  if (tool.attachEnd < 0 || tool.detachEnd < 0 || setAside < 0 || placing < 0 || opener < 0 ||
      end < 0) {
    problem = "a boundary is missing (attach, detach, set-aside rename, placing, opener, end)";
    return std::nullopt;
  }
  // Each walk starts its threads together, one walk after the other: the copy's, the check's,
  // then the flush's two passes. The three widest pauses between thread starts part them.
  std::vector<double> walks;
  if (workers.size() >= 4) {
    std::vector<size_t> gaps;
    for (size_t i = 1; i < workers.size(); ++i) gaps.push_back(i);
    std::partial_sort(gaps.begin(), gaps.begin() + 3, gaps.end(), [&](size_t a, size_t b) {
      return workers[a] - workers[a - 1] > workers[b] - workers[b - 1];
    });
    std::sort(gaps.begin(), gaps.begin() + 3);
    walks = {workers.front(), workers[gaps[0]], workers[gaps[1]], workers[gaps[2]]};
  }
  std::vector<std::pair<std::string, double>> spans;
  double at = t0;
  const auto span = [&](const std::string& what, double until) {
    spans.push_back({what, until - at});
    at = until;
  };
  span("start-up, lock, poll, listing", attachStart);
  span("attach (the tool)", attachEnd);
  span("volume found, installed bundle set aside", setAside);
  if (walks.size() == 4) {
    span("installed version's requirement read, volume's bundle checked", walks[0]);
    span("copy", walks[1]);
    span("copied bundle checked, signature verified", walks[2]);
    span("flush (write-back started, then each file and folder)", placing);
  } else {
    span("requirement, copy, check, verification and flush (no workers tell them apart)", placing);
  }
  span("rename into place, set-aside bundle renamed away (each flushed)", detachStart);
  span("detach (the tool)", detachEnd);
  span("log written and flushed, the opening thread started", opener);
  span("relaunch: opened, until the application's main", appStart);
  spans.push_back({"= time to relaunch (from the updater's execve)", appStart - t0});
  spans.push_back({"then: the set-aside bundle removed, to the end", end - appStart});
  return spans;
}

// ---------------------------------------------------------------------------------------------

class Suite {
 public:
  explicit Suite(Options o) : o_(std::move(o)) {
    o_.build = absolute(o_.build);
    makeFolders(o_.dir);
    o_.dir = absolute(o_.dir);
    copyTool_ = o_.build + "/bench/bench_copy";
    removeTool_ = o_.build + "/bench/bench_remove";
    verifyTool_ = o_.build + "/bench/bench_verify";
    flushTool_ = o_.build + "/bench/bench_flush";
    hdiutil_ = o_.build + "/hdiutil";
    codesign_ = o_.build + "/codesign";
    demoApp_ = o_.build + "/OrbisaMessenger";
    updaterBundle_ = o_.build + "/Updater.app";
    bench::useLauncher(o_.build + "/bench/bench_launch");
  }

  void run() {
    for (const char* leftover : {"big", "old", "little", "small", "small-new", "small-old", "root",
                                 "copy-dest", "extracted", "images", "sig-base", "sig-new"}) {
      removeTree(o_.dir + "/" + leftover);
    }
    std::printf("scale %s, %d alternating runs per comparison, seed %llu, in %s\n",
                o_.full ? "full" : "small", o_.runs, static_cast<unsigned long long>(o_.seed),
                o_.dir.c_str());
    const bool updates = o_.wants("run") || o_.wants("relaunch") || o_.wants("parts") ||
                         o_.wants("attach") || o_.wants("signature");
    if (updates || o_.wants("copy") || o_.wants("remove")) makeBundles();
    if (o_.wants("copy")) copyBundle();
    if (o_.wants("remove")) removeBundle();
    if (o_.wants("small")) copySmallFiles();
    if (updates) makeRoot();
    {
      std::optional<bench::Sleepers> crowd;
      if (o_.wants("poll") || o_.wants("run") || o_.wants("relaunch")) {
        crowd.emplace(o_.crowd);
        std::printf("started %d idle processes\n", crowd->count());
      }
      if (o_.wants("poll")) poll(crowd->count());
      if (o_.wants("run")) fullRuns();
      if (o_.wants("relaunch")) relaunches();
    }
    if (o_.wants("parts")) parts();
    if (o_.wants("attach")) attach();
    if (o_.wants("signature")) signatureMemory();
    table_.printAll();
    if (failures_ > 0) {
      std::printf("\n%d check(s) failed; see above\n", failures_);
      std::exit(1);
    }
  }

 private:
  static constexpr const char* kApp = "/OrbisaMessenger.app";

  std::string bigLabel() const {
    return fmt("%.0f MiB bundle", double(bigStats_.bytes) / kMiB) + " (" +
           std::to_string(bigStats_.files) + " files)";
  }

  /// Bundles are signed by one vendor's key and start the demo application, which records
  /// when it starts.
  void makeBundles() {
    key_ = o_.dir + "/signing-key.pem";
    ::unlink(key_.c_str());
    bench::runChecked({codesign_, "--generate-key", key_}, {{"UPDATER_SYSROOT", "/"}});
    const bool updates = o_.wants("relaunch") || o_.wants("parts") || o_.wants("signature");
    const int files = o_.full ? 20000 : 4000;
    const uint64_t bytes = o_.full ? (uint64_t(1) << 30) : 100 * kMiB;
    big_ = o_.dir + "/big";
    bigStats_ =
        generate(bench::TreeShape::Kind::kBundle, files, bytes, o_.seed, big_ + kApp, demoApp_);
    sign(big_);
    if (updates) {
      // The installed version: of the same shape, other contents, the same signer.
      old_ = o_.dir + "/old";
      generate(bench::TreeShape::Kind::kBundle, files, bytes, o_.seed + 3, old_ + kApp, demoApp_);
      sign(old_);
      smallFiles_ = o_.full ? 50000 : 10000;
      smallNew_ = o_.dir + "/small-new";
      generate(bench::TreeShape::Kind::kSmallBundle, smallFiles_, 0, o_.seed + 4, smallNew_ + kApp,
               demoApp_);
      sign(smallNew_);
      smallOld_ = o_.dir + "/small-old";
      generate(bench::TreeShape::Kind::kSmallBundle, smallFiles_, 0, o_.seed + 5, smallOld_ + kApp,
               demoApp_);
      sign(smallOld_);
    }
    if (o_.wants("run")) {
      little_ = o_.dir + "/little";
      generate(bench::TreeShape::Kind::kBundle, 1000, 10 * kMiB, o_.seed + 1, little_ + kApp,
               demoApp_);
      sign(little_);
    }
  }

  void sign(const std::string& folder) {
    const auto r =
        bench::runChecked({codesign_, "--sign", key_, folder + kApp}, {{"UPDATER_SYSROOT", "/"}});
    std::printf("signed %s in %s\n", (folder + kApp).c_str(), seconds(r.seconds).c_str());
  }

  void check(const std::string& what, const std::string& a, const std::string& b) {
    if (const auto difference = bench::compareTrees(a, b)) {
      std::printf("CHECK FAILED: %s: %s\n", what.c_str(), difference->c_str());
      ++failures_;
    }
  }

  void fail(const std::string& what) {
    std::printf("CHECK FAILED: %s\n", what.c_str());
    ++failures_;
  }

  /// The updater's copy, the same with one worker, and `cp -a`, in turn.
  void copyComparison(const std::string& what, const std::string& source) {
    const std::string dest = o_.dir + "/copy-dest";
    const auto a =
        alternate(o_.runs, o_.dir,
                  {[&](int round) {
                     auto r = bench::runChecked({copyTool_, source, dest});
                     if (round == 0) check(what + ": the updater's copy", source, dest);
                     return r;
                   },
                   [&](int) {
                     return bench::runChecked({"/bin/cp", "-a", "--", source, dest});
                   },
                   [&](int round) {
                     auto r = bench::runChecked({copyTool_, "--workers", "1", source, dest});
                     if (round == 0) check(what + ": the copy with one worker", source, dest);
                     return r;
                   }},
                  [&] { removeTree(dest); });
    table_.add(ratioRow(what + " vs cp -a", a, 0, 1));
    table_.add(ratioRow(what + " with one worker vs cp -a", a, 2, 1));
  }

  void copyBundle() { copyComparison("copy " + bigLabel(), big_ + kApp); }

  /// The updater's removal, the same with one worker, and `rm -rf`, in turn, each of a copy
  /// made by `cp -a` and written back just before, as an installed bundle would be.
  void removeBundle() {
    const std::string source = big_ + kApp;
    const std::string dest = o_.dir + "/copy-dest";
    const auto gone = [&](const std::string& what) {
      if (exists(dest)) fail(what + " left " + dest);
    };
    const auto a = alternate(o_.runs, o_.dir,
                             {[&](int) {
                                auto r = bench::runChecked({removeTool_, dest});
                                gone("the updater's removal");
                                return r;
                              },
                              [&](int) {
                                return bench::runChecked({"/bin/rm", "-rf", "--", dest});
                              },
                              [&](int) {
                                auto r = bench::runChecked({removeTool_, "--workers", "1", dest});
                                gone("the removal with one worker");
                                return r;
                              }},
                             [&] {
                               removeTree(dest);
                               bench::runChecked({"/bin/cp", "-a", "--", source, dest});
                             });
    removeTree(dest);
    const std::string what = "remove " + bigLabel() + ", written back";
    table_.add(ratioRow(what + " vs rm -rf", a, 0, 1));
    table_.add(ratioRow(what + " with one worker vs rm -rf", a, 2, 1));
  }

  void copySmallFiles() {
    const int files = o_.full ? 50000 : 10000;
    const std::string top = o_.dir + "/small";
    removeTree(top);
    generate(bench::TreeShape::Kind::kSmallFiles, files, 0, o_.seed + 2, top);
    copyComparison("copy " + std::to_string(files) + " small files", top);
    removeTree(top);
  }

  void poll(int crowd) {
    const platform::Workspace workspace;
    std::vector<double> ours, bare;
    size_t seen = 0;
    for (int i = 0; i < 41; ++i) {
      auto start = Clock::now();
      seen = workspace.runningApplications().size();
      ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      start = Clock::now();
      bareScan();
      bare.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(ours.begin(), ours.end());
    table_.add({"one poll of the running applications among " + std::to_string(crowd) +
                    " extra processes (" + std::to_string(seen) + " apps seen; worst " +
                    seconds(ours.back()) + ") vs bare /proc scan",
                seconds(median(ours)), seconds(median(bare)),
                fmt("%.2f", median(ours) / median(bare)), "-", "-"});
  }

  /// The least any poll must do: list /proc and read each process's executable link.
  static void bareScan() {
    DIR* dir = ::opendir("/proc");
    if (!dir) return;
    char target[4096];
    char link[300];
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::snprintf(link, sizeof link, "%s/exe", e->d_name);
      (void)::readlinkat(::dirfd(dir), link, target, sizeof target);
    }
    ::closedir(dir);
  }

  // -- the system root -------------------------------------------------------------------------

  std::string root() const { return o_.dir + "/root"; }
  static constexpr const char* kImage = "/Applications/Download/OrbisaMessenger.dmg";
  std::string image() const { return root() + kImage; }
  std::string installed() const { return root() + "/Applications/OrbisaMessenger.app"; }
  std::string volumeApp() const { return root() + "/Volumes/OrbisaMessenger" + kApp; }
  std::map<std::string, std::string> rootEnv() const { return {{"UPDATER_SYSROOT", root()}}; }
  std::string toolLog() const { return o_.dir + "/tool.log"; }
  std::string startedRecord() const { return o_.dir + "/app.started"; }
  std::string argumentsRecord() const { return o_.dir + "/app.arguments"; }

  void makeRoot() {
    removeTree(root());
    makeFolders(root() + "/Applications/Download");
    makeFolders(root() + "/usr/bin");
    makeFolders(root() + "/Volumes");
    bench::runChecked({"/bin/cp", "-a", "--", updaterBundle_, root() + "/Applications/"});
    // The tool is reached through a stand-in that times it; the real one does the work.
    bench::runChecked(
        {"/bin/cp", "--", o_.build + "/bench/bench_launch", root() + "/usr/bin/hdiutil"});
  }

  /// Puts the image of the bundle in `folder` into the Download folder, made the first time.
  void useImage(const std::string& folder) {
    const std::string name = folder.substr(folder.rfind('/') + 1);
    const std::string made = o_.dir + "/images/" + name + ".dmg";
    if (!exists(made)) {
      makeFolders(o_.dir + "/images");
      const auto start = Clock::now();
      bench::runChecked(
          {hdiutil_, "create", "-srcfolder", folder, "-volname", "OrbisaMessenger", made},
          {{"UPDATER_SYSROOT", "/"}});
      std::printf("made the image of %s in %s\n", folder.c_str(),
                  seconds(std::chrono::duration<double>(Clock::now() - start).count()).c_str());
    }
    ::unlink(image().c_str());
    if (::link(made.c_str(), image().c_str()) != 0) {
      throw std::runtime_error("link " + image() + ": " + std::strerror(errno));
    }
  }

  void clearVolumes() { clearFolder(root() + "/Volumes", {}); }

  /// Removes everything in `folder` but the names in `keep`.
  static void clearFolder(const std::string& folder, const std::set<std::string>& keep) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..") && !keep.count(e->d_name)) {
        names.push_back(e->d_name);
      }
    }
    ::closedir(d);
    for (const auto& n : names) removeTree(folder + "/" + n);
  }

  /// Leaves the root as before any update: no application, no volume, nothing of ours.
  void clearRun() {
    clearFolder(root() + "/Applications", {"Updater.app", "Download"});
    clearVolumes();
    removeTree(root() + "/tmp");
  }

  // -- whole runs ------------------------------------------------------------------------------

  struct UpdaterRun {
    CommandResult r;
    bool ok = false;
    double relaunch = 0;  ///< from the updater's start to the relaunched application's
    double appStart = 0;  ///< the application's start, CLOCK_MONOTONIC
    double attachTool = -1, detachTool = -1;
    ToolSpans tool;
    long ownPeak = 0, toolPeak = 0;
  };

  /// One run of the updater in the root, `prefix` (a tracer) before it; checks that it ended
  /// as a run does and relaunched the application with its argument, and waits for that to end.
  UpdaterRun runUpdater(const std::string& label, const std::vector<std::string>& prefix = {}) {
    for (const auto& record : {toolLog(), startedRecord(), argumentsRecord()}) {
      ::unlink(record.c_str());
    }
    auto env = rootEnv();
    env["BENCH_REAL_TOOL"] = hdiutil_;
    env["BENCH_TOOL_LOG"] = toolLog();
    env["DEMO_APP_STARTED"] = startedRecord();
    env["DEMO_APP_RECORD"] = argumentsRecord();
    std::vector<std::string> argv = prefix;
    argv.push_back(root() + "/Applications/Updater.app/Contents/MacOS/Updater");
    UpdaterRun u;
    u.r = bench::runCommand(argv, env);
    {
      std::istringstream log(readText(toolLog()));
      std::string verb;
      double start = 0, end = 0;
      long peak = 0;
      while (log >> verb >> start >> end >> peak) {
        const bool attach = verb == "attach";
        (attach ? u.attachTool : u.detachTool) = end - start;
        (attach ? u.tool.attachStart : u.tool.detachStart) = start;
        (attach ? u.tool.attachEnd : u.tool.detachEnd) = end;
        u.toolPeak = std::max(u.toolPeak, peak);
      }
    }
    // The run may end before the application it opened has come to its main.
    int appPid = 0;
    for (const auto until = Clock::now() + std::chrono::seconds(10);
         appPid == 0 && u.r.status == 255 && Clock::now() < until;) {
      const std::string text = readText(startedRecord());
      if (!text.empty() && text.back() == '\n') {
        std::istringstream(text) >> appPid >> u.appStart;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    if (appPid > 0) {
      u.relaunch = u.appStart - u.r.startedAt;
      if (!waitUntilEnded(appPid, 10)) fail(label + ": the relaunched application did not end");
    }
    // The run's peak with its children's is its own whenever it is above the tool's.
    u.ownPeak = std::max(u.r.ownPeakKiB, u.r.maxRssKiB > u.toolPeak ? u.r.maxRssKiB : 0);
    u.ok = u.r.status == 255 && appPid > 0 && readText(argumentsRecord()) == "/bin\n" &&
           u.attachTool >= 0 && u.detachTool >= 0;
    if (std::getenv("BENCH_VERBOSE")) {
      for (const auto& l : u.r.lines) std::printf("  %8.4f %s\n", l.at, l.text.c_str());
      std::printf("  %8.4f (relaunched)\n  %8.4f (ended)\n", u.relaunch, u.r.seconds);
    }
    if (!u.ok) {
      fail(label + ": run ended with " + std::to_string(u.r.status) +
           (appPid > 0 ? "" : ", nothing relaunched") + "; its output:");
      for (const auto& l : u.r.lines) std::printf("  %8.4f %s\n", l.at, l.text.c_str());
      std::printf("%s\n", u.r.errors.c_str());
    }
    return u;
  }

  struct Phases {
    double attach = 0, copy = 0, detach = 0;
  };

  /// Splits a run by the tool's stand-in's records: the attach, then everything between the
  /// attach and the detach (the copy and what goes with it: set aside, verification, flush,
  /// renames), then the detach. Starting the tool costs the updater about a millisecond, which
  /// stays with the rest.
  static Phases phasesOf(const UpdaterRun& u) {
    return {u.tool.attachEnd - u.tool.attachStart, u.tool.detachStart - u.tool.attachEnd,
            u.tool.detachEnd - u.tool.detachStart};
  }

  /// Whole runs that install the bundle in `bundleFolder`, over nothing or over a copy of the
  /// bundle in `installedFolder`.
  void fullRunsOf(const std::string& label, const std::string& bundleFolder,
                  const std::string& installedFolder) {
    useImage(bundleFolder);
    std::vector<double> totals, rest, attachT, copyT, detachT;
    std::vector<long> ownPeak, toolPeak;
    for (int round = 0; round < o_.runs; ++round) {
      clearRun();
      if (!installedFolder.empty()) {
        bench::runChecked({"/bin/cp", "-a", "--", installedFolder + kApp, installed()});
      }
      settle(o_.dir);
      const auto u = runUpdater(label);
      if (!u.ok) return;
      const auto p = phasesOf(u);
      if (round == 0) check(label + ": installed bundle", bundleFolder + kApp, installed());
      totals.push_back(u.r.seconds);
      attachT.push_back(p.attach);
      copyT.push_back(p.copy);
      detachT.push_back(p.detach);
      rest.push_back(u.r.seconds - p.attach - p.copy - p.detach);
      ownPeak.push_back(u.ownPeak);
      toolPeak.push_back(u.toolPeak);
    }
    const std::string what =
        label + (installedFolder.empty() ? ", nothing installed" : ", over a signed copy");
    table_.add({"whole run, " + what + ": total (attach " + seconds(median(attachT)) + ", copy" +
                    (installedFolder.empty() ? "" : " with verification") + ", flush and renames " +
                    seconds(median(copyT)) + ", detach " + seconds(median(detachT)) + ")",
                seconds(median(totals)), "-", "-", mib(maxOf(ownPeak)) + " updater",
                mib(maxOf(toolPeak)) + " tool"});
    table_.add({"whole run, " + what + ": all but attach, copy and detach", seconds(median(rest)),
                "-", "-", "-", "-"});
  }

  void fullRuns() {
    fullRunsOf("10 MiB bundle", little_, "");
    fullRunsOf("10 MiB bundle", little_, little_);
    fullRunsOf(bigLabel(), big_, "");
    clearRun();
  }

  // -- time to relaunch ------------------------------------------------------------------------

  /// A signed update over a signed installed version of the same shape, against what any
  /// install must do: attach the image, copy the bundle out of it with `cp -a`, and `sync`.
  void relaunchComparison(const std::string& label, const std::string& newFolder,
                          const std::string& oldFolder) {
    useImage(newFolder);
    const std::string source = newFolder + kApp;
    const std::string copied = root() + "/Applications/OrbisaMessenger-cp.app";
    std::vector<double> exitT, attachT, detachT, baseAttach, baseCopy, baseSync;
    std::vector<long> ownPeak, toolPeak;
    const auto reset = [&] {
      clearRun();
      bench::runChecked({"/bin/cp", "-a", "--", oldFolder + kApp, installed()});
    };
    const auto a = alternate(
        o_.runs, o_.dir,
        {[&](int round) {
           const auto u = runUpdater(label);
           if (round == 0 && u.ok) check(label + ": installed bundle", source, installed());
           for (const char* item :
                {"/OrbisaMessenger_temp.app", "/.OrbisaMessenger_temp.app.removing"}) {
             if (exists(root() + "/Applications" + item)) fail(label + ": the run left " + item);
           }
           exitT.push_back(u.r.seconds);
           attachT.push_back(u.attachTool);
           detachT.push_back(u.detachTool);
           ownPeak.push_back(u.ownPeak);
           toolPeak.push_back(u.toolPeak);
           CommandResult r;
           r.seconds = u.relaunch;
           return r;
         },
         [&](int round) {
           const auto attached = bench::runChecked({hdiutil_, "attach", kImage}, rootEnv());
           const auto cp = bench::runChecked({"/bin/cp", "-a", "--", volumeApp(), copied});
           const auto synced = bench::runChecked({"/bin/sync"});
           if (round == 0) check(label + ": cp -a out of the volume", source, copied);
           baseAttach.push_back(attached.seconds);
           baseCopy.push_back(cp.seconds);
           baseSync.push_back(synced.seconds);
           CommandResult r;
           r.seconds = attached.seconds + cp.seconds + synced.seconds;
           return r;
         }},
        reset);
    const double relaunch = median(a.seconds[0]), baseline = median(a.seconds[1]);
    table_.add({"time to relaunch, " + label +
                    " over a signed installed version (attach by the tool " +
                    seconds(median(attachT)) + ", detach " + seconds(median(detachT)) +
                    ") vs hdiutil attach + cp -a + sync (" + seconds(median(baseAttach)) + " + " +
                    seconds(median(baseCopy)) + " + " + seconds(median(baseSync)) + ")",
                seconds(relaunch), seconds(baseline), fmt("%.2f", relaunch / baseline),
                mib(maxOf(ownPeak)) + " updater", mib(maxOf(toolPeak)) + " tool"});
    table_.add({"the same runs to their end (the set-aside bundle removed) vs the same baseline",
                seconds(median(exitT)), seconds(baseline), fmt("%.2f", median(exitT) / baseline),
                "-", "-"});
    tracedRuns(label, reset, relaunch);
    clearRun();
  }

  /// A few runs under strace, only the calls that bound the parts stopping (see readTrace),
  /// split into their parts; medians of each.
  void tracedRuns(const std::string& label, const std::function<void()>& reset, double untraced) {
    const char* strace = "/usr/bin/strace";
    if (::access(strace, X_OK) != 0) {
      std::printf("no %s: the parts of the time to relaunch are not measured\n", strace);
      return;
    }
    const std::string trace = o_.dir + "/trace.txt";
    std::vector<std::string> names;
    std::vector<std::vector<double>> values;
    const int runs = o_.full ? 3 : 1;
    for (int round = 0; round < runs; ++round) {
      reset();
      settle(o_.dir);
      ::unlink(trace.c_str());
      const double offset = realtimeOffset();
      const auto u = runUpdater(label + " (traced)",
                                {strace, "-f", "-q", "--seccomp-bpf", "-ttt", "-T", "-e",
                                 "trace=set_robust_list,rseq,execve,clone,clone3,rename,renameat,"
                                 "renameat2",
                                 "-o", trace, "--"});
      if (!u.ok) return;
      std::string problem;
      const auto spans = spansOf(readTrace(trace), u.tool, offset, u.appStart, problem);
      if (!spans) {
        std::printf("the trace of %s could not be split: %s\n", label.c_str(), problem.c_str());
        return;
      }
      if (names.empty()) {
        for (const auto& s : *spans) names.push_back(s.first);
        values.resize(names.size());
      }
      for (size_t i = 0; i < spans->size() && i < names.size(); ++i) {
        values[i].push_back((*spans)[i].second);
      }
    }
    if (const char* keep = std::getenv("BENCH_KEEP_TRACE"); keep && *keep) {
      ::rename(trace.c_str(), keep);
    }
    ::unlink(trace.c_str());
    const double total = median(values.empty() ? std::vector<double>{} : values[names.size() - 2]);
    for (size_t i = 0; i < names.size(); ++i) {
      const double v = median(values[i]);
      const bool sum = i + 2 >= names.size();
      table_.add({"  part of the time to relaunch, " + label + ", " + std::to_string(runs) +
                      " traced runs: " + names[i] +
                      (i + 2 == names.size() ? " (untraced runs: " + seconds(untraced) + ")" : ""),
                  seconds(v), "-", sum ? "-" : fmt("%.0f%%", 100 * v / total), "-", "-"});
    }
  }

  void relaunches() {
    relaunchComparison(bigLabel(), big_, old_);
    relaunchComparison(std::to_string(smallFiles_) + " files under 4 KB", smallNew_, smallOld_);
  }

  // -- verification and flush against the copy ------------------------------------------------

  /// As in a run: the image attached (its data waiting to be written), the bundle copied out of
  /// the volume to the staging name, its signature checked, then flushed in one of three ways,
  /// which take turns from round to round, and the volume detached after it, as the run does
  /// next: each file and folder flushed on its own; the same after a first pass that starts
  /// every file's write-back (what the updater does); one flush of the whole file system, which
  /// writes the volume's data too, so that the detach then deletes written blocks.
  void partsOf(const std::string& label, const std::string& newFolder,
               const std::string& oldFolder) {
    useImage(newFolder);
    const std::string source = newFolder + kApp;
    const std::string staged = root() + "/Applications/.OrbisaMessenger.app.updating";
    const std::map<std::string, std::string> host{{"UPDATER_SYSROOT", "/"}};
    const char* const ways[] = {"files", "writeback", "filesystem"};
    std::vector<double> copyT, verifyT, codesignT;
    std::vector<std::vector<double>> flushT(3), detachT(3);
    std::vector<long> verifyPeak, codesignPeak;
    for (int round = 0; round < 3 * o_.runs; ++round) {
      clearRun();
      settle(o_.dir);
      bench::runChecked({hdiutil_, "attach", kImage}, rootEnv());
      copyT.push_back(bench::runChecked({copyTool_, volumeApp(), staged}).seconds);
      if (round == 0) check(label + ": the updater's copy out of the volume", source, staged);
      const std::vector<std::string> ours{verifyTool_, staged, oldFolder + kApp};
      const std::vector<std::string> theirs{codesign_, "--verify", staged};
      for (int k = 0; k < 2; ++k) {
        const bool first = (k == 0) == (round / 3 % 2 == 0);
        const auto r = bench::runChecked(first ? ours : theirs, host);
        (first ? verifyT : codesignT).push_back(r.seconds);
        (first ? verifyPeak : codesignPeak).push_back(r.maxRssKiB);
      }
      const auto way = static_cast<size_t>(round % 3);
      flushT[way].push_back(bench::runChecked({flushTool_, ways[way], staged}).seconds);
      detachT[way].push_back(
          bench::runChecked({hdiutil_, "detach", "/Volumes/OrbisaMessenger"}, rootEnv()).seconds);
    }
    clearRun();
    settle(o_.dir);
    const double copy = median(copyT);
    const auto part = [&](const std::string& what, const std::vector<double>& v, long peak) {
      table_.add({"  " + what + " vs that copy", seconds(median(v)), seconds(copy),
                  fmt("%.2f", median(v) / copy), peak ? mib(peak) : "-", "-"});
    };
    table_.add({label + ": the updater's copy out of the attached volume (bench_copy), " +
                    std::to_string(copyT.size()) + " runs",
                seconds(copy), "-", "-", "-", "-"});
    part("the updater's signature check of the copy (bench_verify)", verifyT, maxOf(verifyPeak));
    part("codesign --verify of the copy", codesignT, maxOf(codesignPeak));
    const char* const named[] = {
        "a flush of each file and folder (bench_flush files)",
        "write-back started for every file, then a flush of each (bench_flush writeback)",
        "one flush of the file system, the volume's data included (bench_flush filesystem)"};
    for (size_t way = 0; way < 3; ++way) {
      part(std::string(named[way]) + ", then the detach (" + seconds(median(detachT[way])) + ")",
           flushT[way], 0);
      std::vector<double> both;
      for (size_t i = 0; i < flushT[way].size(); ++i)
        both.push_back(flushT[way][i] + detachT[way][i]);
      part(std::string("  the same flush and detach together (") + ways[way] + ")", both, 0);
    }
  }

  void parts() {
    partsOf(bigLabel(), big_, old_);
    partsOf(std::to_string(smallFiles_) + " files under 4 KB", smallNew_, smallOld_);
  }

  // -- attach and detach -----------------------------------------------------------------------

  void attach() {
    useImage(big_);
    const std::string extracted = o_.dir + "/extracted";
    const std::string volume = root() + "/Volumes/OrbisaMessenger";
    const auto a =
        alternate(o_.runs, o_.dir,
                  {[&](int round) {
                     auto r = bench::runChecked({hdiutil_, "attach", kImage}, rootEnv());
                     if (round == 0) check("attach", big_ + kApp, volumeApp());
                     return r;
                   },
                   [&](int) {
                     makeFolders(extracted);
                     return bench::runChecked({"/usr/bin/bsdtar", "-xf", image(), "-C", extracted});
                   }},
                  [&] {
                    removeTree(extracted);
                    clearVolumes();
                  });
    table_.add(ratioRow("hdiutil attach of the image of the " + bigLabel() + " vs bsdtar -x", a));
    const auto detachComparison = [&](const std::string& when, bool writtenBack) {
      const auto d = alternate(
          o_.runs, o_.dir,
          {[&](int) {
             auto r =
                 bench::runChecked({hdiutil_, "detach", "/Volumes/OrbisaMessenger"}, rootEnv());
             if (exists(volume)) fail("detach left " + volume);
             return r;
           },
           [&](int) {
             return bench::runChecked({"/bin/rm", "-rf", "--", volume});
           }},
          [&] { clearVolumes(); },
          [&] {
            bench::runChecked({hdiutil_, "attach", kImage}, rootEnv());
            if (writtenBack) settle(o_.dir);
          });
      table_.add(ratioRow("hdiutil detach of that volume, " + when + ", vs rm -rf of it", d));
    };
    detachComparison("right after the attach", false);
    detachComparison("written back (as after the flush of a run)", true);
    clearVolumes();
  }

  // -- the signature check's memory ------------------------------------------------------------

  /// Writes a signature file of tiny items (links at the bundle's top) into the bundle in
  /// `folder`, just under the reader's 64 MiB: naming `signer` and `identifier` (plain, as the
  /// benchmark's are), signed by `key`.
  static void writeHostileSignature(const std::string& folder, const std::string& identifier,
                                    const platform::linux_host::SigningKey& signer,
                                    const platform::linux_host::SigningKey& key) {
    using namespace platform::linux_host;
    std::string part = "code-signature 2\nsigner " + toHex(signer.publicKey()) + "\nidentifier " +
                       identifier + "\n";
    const size_t count = (kMaxCodeResourcesSize - 4096) / 19;  // "link 0777 abcdef b\n"
    part.reserve(part.size() + count * 19);
    char name[6];
    for (size_t i = 0; i < count; ++i) {
      size_t n = i;
      for (int k = 5; k >= 0; --k, n /= 26) name[k] = static_cast<char>('a' + n % 26);
      part.append("link 0777 ").append(name, 6).append(" b\n");
    }
    part += signatureLine(2, part, key);
    const std::string file = folder + kApp + "/" + std::string(kCodeResourcesPath);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << part;
    std::printf("wrote a signature file of %zu items, %.1f MiB, in %s\n", count,
                double(part.size()) / kMiB, folder.c_str());
  }

  /// Whole runs over a signed copy of `installedFolder` that must refuse the bundle in
  /// `newFolder` with a "Failed verify:" line holding `reason`, and the check alone
  /// (bench_verify); the peak memory of each.
  void refusedRuns(const std::string& label, const std::string& newFolder,
                   const std::string& installedFolder, const std::string& reason) {
    useImage(newFolder);
    std::vector<long> ownPeak, checkPeak;
    std::vector<double> totals;
    for (int round = 0; round < o_.runs; ++round) {
      clearRun();
      bench::runChecked({"/bin/cp", "-a", "--", installedFolder + kApp, installed()});
      settle(o_.dir);
      const auto u = runUpdater(label);
      if (!u.ok) return;
      bool refused = false;
      for (const auto& line : u.r.lines) {
        refused |= line.text.rfind("Failed verify:", 0) == 0 &&
                   line.text.find(reason) != std::string::npos;
      }
      if (!refused) {
        fail(label + ": no \"Failed verify:\" line with \"" + reason + "\"; its output:");
        for (const auto& l : u.r.lines) std::printf("  %8.4f %s\n", l.at, l.text.c_str());
      }
      ownPeak.push_back(u.ownPeak);
      totals.push_back(u.r.seconds);
      const auto check = bench::runCommand({verifyTool_, newFolder + kApp, installed()},
                                           {{"UPDATER_SYSROOT", "/"}});
      if (check.status != 1) fail(label + ": bench_verify did not refuse it");
      checkPeak.push_back(check.maxRssKiB);
    }
    clearRun();
    table_.add({"whole run refusing " + label +
                    " over a signed version (peak: the updater; the "
                    "check alone, bench_verify)",
                seconds(median(totals)), "-", "-", mib(maxOf(ownPeak)) + " updater",
                mib(maxOf(checkPeak)) + " check"});
  }

  /// The check's memory whatever the signature file holds: a hostile one of millions of tiny
  /// items from another signer, forged with the vendor's name, or the vendor's own (refused at
  /// the first difference), and a genuine one of 50,000 items (a whole run that installs).
  void signatureMemory() {
    using platform::linux_host::SigningKey;
    const std::string base = o_.dir + "/sig-base", hostile = o_.dir + "/sig-new";
    removeTree(base);
    generate(bench::TreeShape::Kind::kBundle, 1000, 10 * kMiB, o_.seed + 6, base + kApp, demoApp_);
    sign(base);
    const auto requirement = platform::designatedRequirement(base + kApp);
    auto vendor = platform::linux_host::readSigningKeyFile(key_);
    auto stranger = SigningKey::generate();
    if (!vendor || !stranger || !requirement) {
      throw std::runtime_error("no signing key or requirement for the benchmark");
    }
    const struct {
      const char* label;
      const SigningKey& signer;
      const SigningKey& key;
      const char* reason;
    } hostiles[] = {
        {"another signer's signature file of 3.5 million items", stranger.value(), stranger.value(),
         "signed by another signer"},
        {"a forged signature file of 3.5 million items", vendor.value(), stranger.value(),
         "its signature does not match its contents"},
        {"the vendor's own signature file of 3.5 million items", vendor.value(), vendor.value(),
         "not covered by the signature"},
    };
    for (const auto& h : hostiles) {
      removeTree(hostile);
      bench::runChecked({"/bin/cp", "-a", "--", base, hostile});
      writeHostileSignature(hostile, requirement.value().identifier, h.signer, h.key);
      ::unlink((o_.dir + "/images/sig-new.dmg").c_str());  // a new image for each file
      refusedRuns(h.label, hostile, base, h.reason);
    }
    removeTree(hostile);
    fullRunsOf(std::to_string(smallFiles_) +
                   " files under 4 KB (a genuine signature of as many "
                   "items)",
               smallNew_, smallOld_);
    clearRun();
  }

  Options o_;
  Table table_;
  std::string copyTool_, removeTool_, verifyTool_, flushTool_, hdiutil_, codesign_, demoApp_,
      updaterBundle_, key_;
  std::string big_, old_, little_, smallNew_, smallOld_;
  int smallFiles_ = 0;
  bench::TreeStats bigStats_;
  int failures_ = 0;
};

int usage() {
  std::fprintf(
      stderr,
      "usage: updater_bench suite --dir DIR --build BUILD [--scale small|full] [--runs N]\n"
      "                           [--seed S] [--crowd N]\n"
      "                           [--only copy,remove,small,poll,run,relaunch,parts,attach,\n"
      "                                   signature]\n"
      "       updater_bench gen bundle|small|small-bundle DIR [--files N] [--bytes B] [--seed S]\n"
      "       updater_bench compare A B\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  try {
    std::map<std::string, std::string> flags;
    std::vector<std::string> operands;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i].rfind("--", 0) == 0 && i + 1 < args.size()) {
        flags[args[i].substr(2)] = args[i + 1];
        ++i;
      } else {
        operands.push_back(args[i]);
      }
    }
    const uint64_t seed = flags.count("seed") ? std::stoull(flags["seed"]) : 20240601;
    if (args[0] == "suite") {
      Options o;
      o.dir = flags["dir"];
      o.build = flags["build"];
      if (o.dir.empty() || o.build.empty()) return usage();
      o.full = flags["scale"] == "full";
      o.runs = flags.count("runs") ? std::stoi(flags["runs"]) : 5;
      o.seed = seed;
      if (flags.count("crowd")) o.crowd = std::stoi(flags["crowd"]);
      for (size_t at = 0; flags.count("only") && at <= flags["only"].size();) {
        const size_t comma = std::min(flags["only"].find(',', at), flags["only"].size());
        if (comma > at) o.only.insert(flags["only"].substr(at, comma - at));
        at = comma + 1;
      }
      Suite(o).run();
      return 0;
    }
    if (args[0] == "gen" && operands.size() == 2) {
      const bool small = operands[0] != "bundle";
      generate(operands[0] == "bundle"  ? bench::TreeShape::Kind::kBundle
               : operands[0] == "small" ? bench::TreeShape::Kind::kSmallFiles
                                        : bench::TreeShape::Kind::kSmallBundle,
               flags.count("files") ? std::stoi(flags["files"]) : (small ? 50000 : 20000),
               flags.count("bytes") ? std::stoull(flags["bytes"]) : (uint64_t(1) << 30), seed,
               operands[1]);
      return 0;
    }
    if (args[0] == "compare" && operands.size() == 2) {
      const auto difference = bench::compareTrees(operands[0], operands[1]);
      std::printf("%s\n", difference ? difference->c_str() : "equal");
      return difference ? 1 : 0;
    }
    return usage();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "updater_bench: %s\n", e.what());
    return 1;
  }
}
