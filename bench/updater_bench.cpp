// The updater's benchmark: its tree copy against `cp -a`, its tree removal against `rm -rf`, one poll of the running applications
// among many processes, the disk image tool's attach against `bsdtar -x`, and whole updater
// runs in a throwaway system root. Every comparison runs alternately in the same process, so a
// noisy machine slows both sides alike; the figures that matter are the ratios.
//
//   updater_bench suite --dir DIR --build BUILD [--scale small|full] [--runs N] [--seed S]
//                       [--crowd N] [--only copy,remove,small,poll,attach,run]
//   updater_bench gen bundle|small DIR [--files N] [--bytes B] [--seed S]
//   updater_bench compare A B
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_process.h"
#include "bench_tree.h"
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
                          const std::string& top) {
  bench::TreeShape shape;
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
/// with the next one, so that none always runs right after the same other.
struct Alternation {
  std::vector<std::vector<double>> seconds;
  std::vector<std::vector<long>> peaks;
};

Alternation alternate(int runs, const std::string& settleDir,
                      const std::vector<std::function<CommandResult(int)>>& commands,
                      const std::function<void()>& reset) {
  const size_t n = commands.size();
  Alternation a{std::vector<std::vector<double>>(n), std::vector<std::vector<long>>(n)};
  for (int round = 0; round < runs; ++round) {
    for (size_t k = 0; k < n; ++k) {
      const size_t which = (static_cast<size_t>(round) + k) % n;
      reset();
      settle(settleDir);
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

class Suite {
 public:
  explicit Suite(Options o) : o_(std::move(o)) {
    o_.build = absolute(o_.build);
    makeFolders(o_.dir);
    o_.dir = absolute(o_.dir);
    copyTool_ = o_.build + "/bench/bench_copy";
    removeTool_ = o_.build + "/bench/bench_remove";
    hdiutil_ = o_.build + "/hdiutil";
    updaterBundle_ = o_.build + "/Updater.app";
    bench::useLauncher(o_.build + "/bench/bench_launch");
  }

  void run() {
    for (const char* leftover : {"big", "little", "small", "root", "copy-dest", "extracted"}) {
      removeTree(o_.dir + "/" + leftover);
    }
    std::printf("scale %s, %d alternating runs per comparison, seed %llu, in %s\n",
                o_.full ? "full" : "small", o_.runs, static_cast<unsigned long long>(o_.seed),
                o_.dir.c_str());
    if (o_.wants("copy") || o_.wants("remove") || o_.wants("run") || o_.wants("attach")) {
      makeBundles();
    }
    if (o_.wants("copy")) copyBundle();
    if (o_.wants("remove")) removeBundle();
    if (o_.wants("small")) copySmallFiles();
    {
      std::optional<bench::Sleepers> crowd;
      if (o_.wants("poll") || o_.wants("run")) {
        crowd.emplace(o_.crowd);
        std::printf("started %d idle processes\n", crowd->count());
      }
      if (o_.wants("poll")) poll(crowd->count());
      if (o_.wants("run")) fullRuns();
    }
    if (o_.wants("attach")) attach();
    table_.printAll();
    if (failures_ > 0) {
      std::printf("\n%d check(s) failed; see above\n", failures_);
      std::exit(1);
    }
  }

 private:
  void makeBundles() {
    const int files = o_.full ? 20000 : 4000;
    const uint64_t bytes = o_.full ? (uint64_t(1) << 30) : 100 * kMiB;
    big_ = o_.dir + "/big";
    bigStats_ = generate(bench::TreeShape::Kind::kBundle, files, bytes, o_.seed,
                         big_ + "/OrbisaMessenger.app");
    if (o_.wants("run")) {
      little_ = o_.dir + "/little";
      generate(bench::TreeShape::Kind::kBundle, 1000, 10 * kMiB, o_.seed + 1,
               little_ + "/OrbisaMessenger.app");
    }
  }

  void check(const std::string& what, const std::string& a, const std::string& b) {
    if (const auto difference = bench::compareTrees(a, b)) {
      std::printf("CHECK FAILED: %s: %s\n", what.c_str(), difference->c_str());
      ++failures_;
    }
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

  void copyBundle() {
    copyComparison("copy bundle (" + std::to_string(bigStats_.files) + " files, " +
                       fmt("%.0f MiB", double(bigStats_.bytes) / kMiB) + ")",
                   big_ + "/OrbisaMessenger.app");
  }

  /// The updater's removal, the same with one worker, and `rm -rf`, in turn, each of a copy
  /// made by `cp -a` and written back just before, as an installed bundle would be.
  void removeBundle() {
    const std::string source = big_ + "/OrbisaMessenger.app";
    const std::string dest = o_.dir + "/copy-dest";
    const auto gone = [&](const std::string& what) {
      struct stat st {};
      if (::lstat(dest.c_str(), &st) == 0) {
        std::printf("CHECK FAILED: %s left %s\n", what.c_str(), dest.c_str());
        ++failures_;
      }
    };
    const auto a = alternate(
        o_.runs, o_.dir,
        {[&](int) {
           auto r = bench::runChecked({removeTool_, dest});
           gone("the updater's removal");
           return r;
         },
         [&](int) { return bench::runChecked({"/bin/rm", "-rf", "--", dest}); },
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
    const std::string what = "remove bundle (" + std::to_string(bigStats_.files) + " files, " +
                             fmt("%.0f MiB", double(bigStats_.bytes) / kMiB) + ", written back)";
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

  // -- whole runs ------------------------------------------------------------------------------

  std::string root() const { return o_.dir + "/root"; }
  static constexpr const char* kImage = "/Applications/Download/OrbisaMessenger.dmg";
  std::string image() const { return root() + kImage; }
  std::map<std::string, std::string> rootEnv() const { return {{"UPDATER_SYSROOT", root()}}; }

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

  std::string toolLog() const { return o_.dir + "/tool.log"; }

  void makeImage(const std::string& folder) {
    ::unlink(image().c_str());
    const auto start = Clock::now();
    bench::runChecked(
        {hdiutil_, "create", "-srcfolder", folder, "-volname", "OrbisaMessenger", image()},
        {{"UPDATER_SYSROOT", "/"}});
    std::printf("made the image of %s in %s\n", folder.c_str(),
                seconds(std::chrono::duration<double>(Clock::now() - start).count()).c_str());
  }

  void clearVolumes() {
    DIR* d = ::opendir((root() + "/Volumes").c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
    }
    ::closedir(d);
    for (const auto& n : names) removeTree(root() + "/Volumes/" + n);
  }

  struct Phases {
    double total = 0, attach = 0, copy = 0, detach = 0;
    bool found = false;
  };

  /// Splits a run into the tool's share, the copy and the rest. The attach is the span from the
  /// line logged before it to the line with its output, which counts starting the tool as the
  /// tool's; the copy ends with "copy complete" and began when the line before it arrived. The
  /// detach has no line of its own right before it (an old copy may be removed first), so its
  /// span comes from the tool's stand-in, plus the same start-up cost that the attach had.
  Phases phasesOf(const CommandResult& r) const {
    Phases p;
    p.total = r.seconds;
    double attachByTool = -1, detachByTool = -1;
    if (FILE* log = std::fopen(toolLog().c_str(), "r")) {
      char verb[32];
      double start = 0, end = 0;
      while (std::fscanf(log, "%31s %lf %lf", verb, &start, &end) == 3) {
        (std::strcmp(verb, "attach") == 0 ? attachByTool : detachByTool) = end - start;
      }
      std::fclose(log);
    }
    bool attached = false, copied = false;
    for (size_t i = 1; i < r.lines.size(); ++i) {
      const std::string& text = r.lines[i].text;
      if (!attached && text.rfind("/Volumes/", 0) == 0) {
        p.attach = r.lines[i].at - r.lines[i - 1].at;
        attached = true;
      } else if (text == "copy complete") {
        p.copy = r.lines[i].at - r.lines[i - 1].at;
        copied = true;
      }
    }
    p.found = attached && copied && attachByTool >= 0 && detachByTool >= 0;
    p.detach = detachByTool + std::max(0.0, p.attach - attachByTool);
    if (std::getenv("BENCH_VERBOSE")) {
      std::printf("  attach by the tool %.4f, detach by the tool %.4f\n", attachByTool,
                  detachByTool);
    }
    return p;
  }

  void fullRunsOf(const std::string& label, const std::string& bundleFolder, bool replacing) {
    const std::string installed = root() + "/Applications/OrbisaMessenger.app";
    std::vector<double> totals, rest, attachT, copyT, detachT;
    std::vector<long> ownPeak, allPeak;
    for (int round = 0; round < o_.runs; ++round) {
      removeTree(installed);
      clearVolumes();
      if (replacing) {
        bench::runChecked(
            {"/bin/cp", "-a", "--", bundleFolder + "/OrbisaMessenger.app", installed});
      }
      ::unlink(toolLog().c_str());
      settle(o_.dir);
      auto env = rootEnv();
      env["BENCH_REAL_TOOL"] = hdiutil_;
      env["BENCH_TOOL_LOG"] = toolLog();
      const auto r =
          bench::runCommand({root() + "/Applications/Updater.app/Contents/MacOS/Updater"}, env);
      const auto p = phasesOf(r);
      bool ok = r.status == 255 && p.found;
      if (std::getenv("BENCH_VERBOSE")) {
        for (const auto& l : r.lines) std::printf("  %8.4f %s\n", l.at, l.text.c_str());
        std::printf("  %8.4f (ended)\n", r.seconds);
      }
      if (round == 0 && ok) {
        check(label + ": installed bundle", bundleFolder + "/OrbisaMessenger.app", installed);
      }
      if (!ok) {
        std::printf("CHECK FAILED: %s: run ended with %d; its output:\n", label.c_str(), r.status);
        for (const auto& l : r.lines) std::printf("  %8.4f %s\n", l.at, l.text.c_str());
        std::printf("%s\n", r.errors.c_str());
        ++failures_;
        return;
      }
      totals.push_back(p.total);
      attachT.push_back(p.attach);
      copyT.push_back(p.copy);
      detachT.push_back(p.detach);
      rest.push_back(p.total - p.attach - p.copy - p.detach);
      ownPeak.push_back(r.ownPeakKiB);
      allPeak.push_back(r.maxRssKiB);
    }
    const std::string what = label + (replacing ? ", replacing an installed copy" : "");
    table_.add({"full run " + what + ": total (attach " + seconds(median(attachT)) + ", copy " +
                    seconds(median(copyT)) + ", detach " + seconds(median(detachT)) + ")",
                seconds(median(totals)), "-", "-", mib(maxOf(ownPeak)) + " own",
                mib(maxOf(allPeak)) + " with the tool"});
    table_.add({"full run " + what + ": all but attach, copy and detach" +
                    (replacing ? " (removing the old copy included)" : ""),
                seconds(median(rest)), "-", "-", "-", "-"});
  }

  void fullRuns() {
    makeRoot();
    makeImage(little_);
    fullRunsOf("10 MiB bundle", little_, false);
    makeImage(big_);
    fullRunsOf(fmt("%.0f MiB bundle", double(bigStats_.bytes) / kMiB), big_, false);
    fullRunsOf(fmt("%.0f MiB bundle", double(bigStats_.bytes) / kMiB), big_, true);
    removeTree(root() + "/Applications/OrbisaMessenger.app");
    clearVolumes();
  }

  // -- attach ----------------------------------------------------------------------------------

  void attach() {
    if (!o_.wants("run")) {
      makeRoot();
      makeImage(big_);
    }
    const std::string extracted = o_.dir + "/extracted";
    std::vector<double> detachT, removeT;
    std::vector<long> detachPeak, removePeak;
    const auto a = alternate(
        o_.runs, o_.dir,
        {[&](int round) {
           auto r = bench::runChecked({hdiutil_, "attach", kImage}, rootEnv());
           if (round == 0) {
             check("attach", big_ + "/OrbisaMessenger.app",
                   root() + "/Volumes/OrbisaMessenger/OrbisaMessenger.app");
           }
           // Right after the attach, as in a run: nothing written back in between.
           const auto d =
               bench::runChecked({hdiutil_, "detach", "/Volumes/OrbisaMessenger"}, rootEnv());
           detachT.push_back(d.seconds);
           detachPeak.push_back(d.maxRssKiB);
           return r;
         },
         [&](int) {
           makeFolders(extracted);
           auto r = bench::runChecked({"/usr/bin/bsdtar", "-xf", image(), "-C", extracted});
           const auto d = bench::runChecked({"/bin/rm", "-rf", "--", extracted});
           removeT.push_back(d.seconds);
           removePeak.push_back(d.maxRssKiB);
           return r;
         }},
        [&] {
          removeTree(extracted);
          clearVolumes();
        });
    table_.add(
        ratioRow(fmt("hdiutil attach of the %.0f MiB image", double(bigStats_.bytes) / kMiB) +
                     " vs bsdtar -x",
                 a));
    table_.add({"hdiutil detach of that volume vs rm -rf of the extracted tree",
                seconds(median(detachT)), seconds(median(removeT)),
                fmt("%.2f", median(detachT) / median(removeT)), mib(maxOf(detachPeak)),
                mib(maxOf(removePeak))});
  }

  Options o_;
  Table table_;
  std::string copyTool_, removeTool_, hdiutil_, updaterBundle_;
  std::string big_, little_;
  bench::TreeStats bigStats_;
  int failures_ = 0;
};

int usage() {
  std::fprintf(
      stderr,
      "usage: updater_bench suite --dir DIR --build BUILD [--scale small|full] [--runs N]\n"
      "                           [--seed S] [--crowd N] [--only copy,remove,small,poll,attach,run]\n"
      "       updater_bench gen bundle|small DIR [--files N] [--bytes B] [--seed S]\n"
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
      const bool small = operands[0] == "small";
      generate(small ? bench::TreeShape::Kind::kSmallFiles : bench::TreeShape::Kind::kBundle,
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
