// Whole runs of the updater, nothing installed and over a signed copy, split by the disk image
// tool's own records.
#include "bench_measures.h"

#include <string>
#include <vector>

namespace bench {
namespace {

struct Phases {
  double attach = 0, copy = 0, detach = 0;
};

/// Splits a run by the tool's stand-in's records: the attach, then everything between the
/// attach and the detach (the copy and what goes with it: set aside, verification, flush,
/// renames), then the detach. Starting the tool costs the updater about a millisecond, which
/// stays with the rest.
Phases phasesOf(const UpdaterRun& u) {
  return {u.tool.attachEnd - u.tool.attachStart, u.tool.detachStart - u.tool.attachEnd,
          u.tool.detachEnd - u.tool.detachStart};
}

}  // namespace

void fullRunsOf(Suite& s, const std::string& label, const std::string& bundleFolder,
                const std::string& installedFolder) {
  s.useImage(bundleFolder);
  std::vector<double> totals, rest, attachT, copyT, detachT;
  std::vector<long> ownPeak, toolPeak;
  for (int round = 0; round < s.o.runs; ++round) {
    s.clearRun();
    if (!installedFolder.empty()) {
      runChecked({"/bin/cp", "-a", "--", installedFolder + Suite::kApp, s.installed()});
    }
    settle(s.o.dir);
    const auto u = s.runUpdater(label);
    if (!u.ok) return;
    const auto p = phasesOf(u);
    if (round == 0)
      s.check(label + ": installed bundle", bundleFolder + Suite::kApp, s.installed());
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
  s.table.add({"whole run, " + what + ": total (attach " + seconds(median(attachT)) + ", copy" +
                   (installedFolder.empty() ? "" : " with verification") + ", flush and renames " +
                   seconds(median(copyT)) + ", detach " + seconds(median(detachT)) + ")",
               seconds(median(totals)), "-", "-", mib(maxOf(ownPeak)) + " updater",
               mib(maxOf(toolPeak)) + " tool"});
  s.table.add({"whole run, " + what + ": all but attach, copy and detach", seconds(median(rest)),
               "-", "-", "-", "-"});
}

void measureRuns(Suite& s) {
  fullRunsOf(s, "10 MiB bundle", s.little, "");
  fullRunsOf(s, "10 MiB bundle", s.little, s.little);
  fullRunsOf(s, s.bigLabel(), s.big, "");
  s.clearRun();
}

}  // namespace bench
