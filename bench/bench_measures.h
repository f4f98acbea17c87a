// The measures of the benchmark, one file each, all over the setup they share (bench_suite.h).
// Each adds its rows to the suite's table.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "bench_suite.h"

namespace bench {

/// The updater's tree copy of the bundle, the same with one worker, and `cp -a`, in turn
///.
void measureCopy(Suite& s);
/// The same for a tree of small files.
void measureSmallFiles(Suite& s);
/// The updater's removal of a written-back copy of the bundle against `rm -rf`.
void measureRemove(Suite& s);
/// One poll of the running applications among `crowd` extra processes, against a bare scan.
void measurePoll(Suite& s, int crowd);
/// From the application's exit, at a random moment of the updater's pause between two polls,
/// to the updater's "is terminated" line, among `crowd` extra processes; beside another build
/// of the updater when BENCH_UPDATER_BEFORE names its bundle.
void measureQuitToTerminated(Suite& s, int crowd);
/// Whole runs, nothing installed and over a signed copy, split by the tool's own records.
void measureRuns(Suite& s);
/// The time to relaunch against attach, `cp -a` and `sync`, and its parts from traced runs.
void measureRelaunch(Suite& s);
/// The same for a bundle whose resources are an installed tree of the machine.
void measureRealTree(Suite& s);
/// The check of the signature and the ways of flushing, against the copy.
void measureParts(Suite& s);
/// The disk image tool's attach against `bsdtar -x`, its detach against `rm -rf`.
void measureAttach(Suite& s);
/// The peak memory of runs whose check meets a hostile signature file of millions of tiny
/// items, and of a whole run with a genuine signature of as many items as the small-file bundle.
void measureSignature(Suite& s);

/// A patch update (an installed version mostly the same as the new one) where /Applications is
/// a file system whose files can be clones and the volume lies on another, against attach,
/// `cp -a` and `sync` on the same layout: time to relaunch, bytes written, free space needed.
void measurePatch(Suite& s);

/// A few runs of the updater under strace (`reset` before each), only the calls that bound
/// the parts stopping (see readTrace), split into their parts: medians of each, added to the
/// table under `label` (`untraced` beside their total) and returned; none when the runs could
/// not be traced or split.
std::vector<Span> tracedRuns(Suite& s, const std::string& label, const std::function<void()>& reset,
                             double untraced);

/// The road of a relaunch case under `roadLabel`: the parts of tracedRuns(s, label, reset,
/// relaunch) up to the relaunch and the removal after it, beside the baseline's attach, copy
/// and flush (medians of each run's times); added to the suite's roads.
void addRoad(Suite& s, std::string roadLabel, const std::string& label,
             const std::function<void()>& reset, double relaunch,
             const std::vector<double>& baseAttach, const std::vector<double>& baseCopy,
             const std::vector<double>& baseSync);

/// Whole runs that install the bundle in `bundleFolder`, over nothing or over a copy of the
/// bundle in `installedFolder`, split by the tool's own records.
void fullRunsOf(Suite& s, const std::string& label, const std::string& bundleFolder,
                const std::string& installedFolder);

}  // namespace bench
