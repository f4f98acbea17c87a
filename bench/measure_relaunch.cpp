// The time to relaunch: a signed update over a signed installed version, against attaching the
// image, `cp -a` of the bundle and `sync`; and its parts, from runs under strace.
#include "bench_measures.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace bench {
namespace {

// Only these calls stop the traced updater (see readTrace).
constexpr const char* kTracedCalls =
    "trace=set_robust_list,rseq,execve,clone,clone3,rename,renameat,renameat2";

}  // namespace

std::vector<Span> tracedRuns(Suite& s, const std::string& label, const std::function<void()>& reset,
                             double untraced) {
  const char* strace = "/usr/bin/strace";
  if (::access(strace, X_OK) != 0) {
    std::printf("no %s: the parts of the time to relaunch are not measured\n", strace);
    return {};
  }
  const std::string trace = s.o.dir + "/trace.txt";
  std::vector<Span> parts;
  std::vector<std::vector<double>> values;
  const int runs = s.o.full ? 3 : 1;
  for (int round = 0; round < runs; ++round) {
    reset();
    settle(s.o.dir);
    ::unlink(trace.c_str());
    const double offset = realtimeOffset();
    const auto u = s.runUpdater(label + " (traced)", {strace, "-f", "-q", "--seccomp-bpf", "-ttt",
                                                      "-T", "-e", kTracedCalls, "-o", trace, "--"});
    if (!u.ok) return {};
    std::string problem;
    const auto spans = spansOf(readTrace(trace), u.tool, offset, u.appStart, problem);
    if (!spans) {
      std::printf("the trace of %s could not be split: %s\n", label.c_str(), problem.c_str());
      return {};
    }
    if (parts.empty()) {
      parts = *spans;
      values.resize(parts.size());
    }
    for (size_t i = 0; i < spans->size() && i < parts.size(); ++i) {
      values[i].push_back((*spans)[i].seconds);
    }
  }
  if (const char* keep = std::getenv("BENCH_KEEP_TRACE"); keep && *keep) {
    if (::rename(trace.c_str(), keep) != 0) {
      (void)std::fprintf(stderr, "could not keep the trace as %s: %s\n", keep,
                         std::strerror(errno));
    }
  }
  ::unlink(trace.c_str());
  const double total = median(values.empty() ? std::vector<double>{} : values[parts.size() - 2]);
  for (size_t i = 0; i < parts.size(); ++i) {
    const double v = median(values[i]);
    parts[i].seconds = v;
    const bool sum = i + 2 >= parts.size();
    s.table.add({"  part of the time to relaunch, " + label + ", " + std::to_string(runs) +
                     " traced runs: " + parts[i].name +
                     (i + 2 == parts.size() ? " (untraced runs: " + seconds(untraced) + ")" : ""),
                 seconds(v), "-", sum ? "-" : fmt("%.0f%%", 100 * v / total), "-", "-"});
  }
  return parts;
}

void addRoad(Suite& s, std::string roadLabel, const std::string& label,
             const std::function<void()>& reset, double relaunch,
             const std::vector<double>& baseAttach, const std::vector<double>& baseCopy,
             const std::vector<double>& baseSync) {
  RoadCase road;
  road.label = std::move(roadLabel);
  road.updaterUntraced = relaunch;
  for (const auto& part : tracedRuns(s, label, reset, relaunch)) {
    if (part.key == "removal") {
      road.removal = part.seconds;
    } else if (part.key != "total") {
      road.updater.push_back({part.key, part.seconds});
    }
  }
  road.baseline = {
      {"attach", median(baseAttach)}, {"copy", median(baseCopy)}, {"flush", median(baseSync)}};
  s.roads.push_back(road);
}

namespace {

/// A signed update over a signed installed version of the same shape, against what any
/// install must do: attach the image, copy the bundle out of it with `cp -a`, and `sync`.
void relaunchComparison(Suite& s, const std::string& label, const std::string& newFolder,
                        const std::string& oldFolder) {
  s.useImage(newFolder);
  const std::string before = s.updaterBefore();
  const std::string source = newFolder + Suite::kApp;
  const std::string copied = s.root() + "/Applications/OrbisaMessenger-cp.app";
  std::vector<double> exitT, attachT, detachT, baseAttach, baseCopy, baseSync, beforeExit;
  std::vector<long> ownPeak, toolPeak;
  const auto reset = [&] {
    s.clearRun();
    runChecked({"/bin/cp", "-a", "--", oldFolder + Suite::kApp, s.installed()});
  };
  std::vector<std::function<CommandResult(int)>> sides = {
      [&](int round) {
        const auto u = s.runUpdater(label);
        if (round == 0 && u.ok) s.check(label + ": installed bundle", source, s.installed());
        for (const char* item :
             {"/OrbisaMessenger_temp.app", "/.OrbisaMessenger_temp.app.removing"}) {
          if (exists(s.root() + "/Applications" + item)) s.fail(label + ": the run left " + item);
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
        const auto attached = runChecked({s.hdiutil, "attach", Suite::kImage}, s.rootEnv());
        const auto cp = runChecked({"/bin/cp", "-a", "--", s.volumeApp(), copied});
        const auto synced = runChecked({"/bin/sync"});
        if (round == 0) s.check(label + ": cp -a out of the volume", source, copied);
        baseAttach.push_back(attached.seconds);
        baseCopy.push_back(cp.seconds);
        baseSync.push_back(synced.seconds);
        CommandResult r;
        r.seconds = attached.seconds + cp.seconds + synced.seconds;
        return r;
      }};
  if (!before.empty()) {
    sides.push_back([&](int) {
      const auto u = s.runUpdater(label + " (the updater before the change)", {}, before);
      beforeExit.push_back(u.r.seconds);
      CommandResult r;
      r.seconds = u.relaunch;
      return r;
    });
  }
  const auto a = alternate(s.o.runs, s.o.dir, sides, reset);
  const double relaunch = median(a.seconds[0]), baseline = median(a.seconds[1]);
  s.table.add({"time to relaunch, " + label +
                   " over a signed installed version (attach by the tool " +
                   seconds(median(attachT)) + ", detach " + seconds(median(detachT)) +
                   ") vs hdiutil attach + cp -a + sync (" + seconds(median(baseAttach)) + " + " +
                   seconds(median(baseCopy)) + " + " + seconds(median(baseSync)) + ")",
               seconds(relaunch), seconds(baseline), fmt("%.2f", relaunch / baseline),
               mib(maxOf(ownPeak)) + " updater", mib(maxOf(toolPeak)) + " tool"});
  s.table.add({"the same runs to their end (the set-aside bundle removed) vs the same baseline",
               seconds(median(exitT)), seconds(baseline), fmt("%.2f", median(exitT) / baseline),
               "-", "-"});
  if (!before.empty()) {
    const double old = median(a.seconds[2]);
    s.table.add(
        {"  the same against the updater before the change (BENCH_UPDATER_BEFORE), in "
         "turn: time to relaunch; to the end " +
             seconds(median(exitT)) + " against " + seconds(median(beforeExit)),
         seconds(relaunch), seconds(old), fmt("%.2f", relaunch / old), "-", "-"});
  }
  addRoad(
      s,
      "time to relaunch, " + label + ": " + fmt("%.2f", relaunch / baseline) + " of the baseline",
      label, reset, relaunch, baseAttach, baseCopy, baseSync);
  s.clearRun();
}

}  // namespace

void measureRelaunch(Suite& s) {
  relaunchComparison(s, s.bigLabel(), s.big, s.old);
  relaunchComparison(s, std::to_string(s.smallFiles) + " files under 4 KB", s.smallNew, s.smallOld);
}

void measureRealTree(Suite& s) { relaunchComparison(s, s.realLabel(), s.realNew, s.realOld); }

}  // namespace bench
