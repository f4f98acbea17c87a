// The updater's check of the signature and its ways of flushing a staged copy, against the
// copy itself.
#include "bench_measures.h"

#include <map>
#include <string>
#include <vector>

namespace bench {
namespace {

/// As in a run: the image attached (its data waiting to be written), the bundle copied out of
/// the volume to the staging name, its signature checked, then flushed in one of three ways,
/// which take turns from round to round, and the volume detached after it, as the run does
/// next: each file and folder flushed on its own; the same after a first pass that starts
/// every file's write-back (what the updater does); one flush of the whole file system, which
/// writes the volume's data too, so that the detach then deletes written blocks.
void partsOf(Suite& s, const std::string& label, const std::string& newFolder,
             const std::string& oldFolder) {
  s.useImage(newFolder);
  const std::string source = newFolder + Suite::kApp;
  const std::string staged = s.root() + "/Applications/.OrbisaMessenger.app.updating";
  const std::map<std::string, std::string> host{{"UPDATER_SYSROOT", "/"}};
  const char* const ways[] = {"files", "writeback", "filesystem"};
  std::vector<double> copyT, verifyT, codesignT;
  std::vector<std::vector<double>> flushT(3), detachT(3);
  std::vector<long> verifyPeak, codesignPeak;
  for (int round = 0; round < 3 * s.o.runs; ++round) {
    s.clearRun();
    settle(s.o.dir);
    runChecked({s.hdiutil, "attach", Suite::kImage}, s.rootEnv());
    copyT.push_back(runChecked({s.copyTool, s.volumeApp(), staged}).seconds);
    if (round == 0) s.check(label + ": the updater's copy out of the volume", source, staged);
    const std::vector<std::string> ours{s.verifyTool, staged, oldFolder + Suite::kApp};
    const std::vector<std::string> theirs{s.codesign, "--verify", staged};
    for (int k = 0; k < 2; ++k) {
      const bool first = (k == 0) == (round / 3 % 2 == 0);
      const auto r = runChecked(first ? ours : theirs, host);
      (first ? verifyT : codesignT).push_back(r.seconds);
      (first ? verifyPeak : codesignPeak).push_back(r.maxRssKiB);
    }
    const auto way = static_cast<size_t>(round % 3);
    flushT[way].push_back(runChecked({s.flushTool, ways[way], staged}).seconds);
    detachT[way].push_back(
        runChecked({s.hdiutil, "detach", "/Volumes/OrbisaMessenger"}, s.rootEnv()).seconds);
  }
  s.clearRun();
  settle(s.o.dir);
  const double copy = median(copyT);
  const auto part = [&](const std::string& what, const std::vector<double>& v, long peak) {
    s.table.add({"  " + what + " vs that copy", seconds(median(v)), seconds(copy),
                 fmt("%.2f", median(v) / copy), peak ? mib(peak) : "-", "-"});
  };
  s.table.add({label + ": the updater's copy out of the attached volume (bench_copy), " +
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

}  // namespace

void measureParts(Suite& s) {
  partsOf(s, s.bigLabel(), s.big, s.old);
  partsOf(s, std::to_string(s.smallFiles) + " files under 4 KB", s.smallNew, s.smallOld);
}

}  // namespace bench
