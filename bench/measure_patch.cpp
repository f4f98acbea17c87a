// A patch update on the platform's shape: /Applications on a file system whose files can be
// clones (an XFS with reflink, loop-mounted in the benchmark's own mount namespace) and the
// volume on another (the root's), the installed version signed and mostly the same as the new
// one; against attach + `cp -a` + `sync` on the same layout. Beside the time: the bytes that
// reached /Applications' device, what the process trees wrote (/proc/PID/io), and the free
// space each side needed there.
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_measures.h"
#include "bench_mount.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

/// The installed version and the new one, each a folder holding Suite::kApp.
struct PatchCase {
  std::string label, older, newer;
  uint64_t bytes = 0;    ///< the new version's
  uint64_t changed = 0;  ///< what the new version's changed files hold (changedBytes)
};

/// The highest space in use on `volume` while it lives, sampled every 2 ms.
class SpaceSampler {
 public:
  explicit SpaceSampler(const CloningVolume& volume)
      : volume_(volume), peak_(volume.used()), thread_([this] {
          while (!done_.load()) {
            peak_ = std::max<uint64_t>(peak_, volume_.used());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~SpaceSampler() { stop(); }
  SpaceSampler(const SpaceSampler&) = delete;
  SpaceSampler& operator=(const SpaceSampler&) = delete;

  uint64_t stop() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
    return std::max<uint64_t>(peak_, volume_.used());
  }

 private:
  const CloningVolume& volume_;
  uint64_t peak_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

std::string bytesText(double bytes) {
  if (bytes >= double(1 << 30)) return fmt("%.2f GiB", bytes / double(1 << 30));
  if (bytes >= double(kMiB)) return fmt("%.1f MiB", bytes / double(kMiB));
  return fmt("%.0f KiB", bytes / 1024);
}

/// A bundle frame (the same for every build, from one seed) with `tree` in its resources.
void makeFramedBundle(Suite& s, const std::string& folder, const std::string& name,
                      const std::string& tree) {
  generate(TreeShape::Kind::kSmallBundle, 0, 0, s.o.seed + 10, folder + Suite::kApp, s.demoApp);
  runChecked({"/bin/cp", "-a", "--", tree, folder + Suite::kApp + "/Contents/Resources/" + name});
  s.sign(folder);
}

std::vector<PatchCase> makeCases(Suite& s) {
  std::vector<PatchCase> cases;
  const std::string dir = s.o.dir + "/patch";
  makeFolders(dir);
  {
    // An installed version and the same with 5% of its bytes rewritten (half of those files
    // keep their size): a patch of a large application.
    PatchCase c;
    const int files = s.o.full ? 20000 : 4000;
    const uint64_t bytes = s.o.full ? (uint64_t(1) << 30) : 100 * kMiB;
    c.older = dir + "/bundle-old";
    c.newer = dir + "/bundle-new";
    generate(TreeShape::Kind::kBundle, files, bytes, s.o.seed + 8, c.older + Suite::kApp,
             s.demoApp);
    s.sign(c.older);
    makeFolders(c.newer);
    runChecked({"/bin/cp", "-a", "--", c.older + Suite::kApp, c.newer + Suite::kApp});
    patchTree(c.newer + Suite::kApp, 0.05, s.o.seed + 9);
    s.sign(c.newer);
    cases.push_back(c);
  }
  for (const auto& pair : s.o.pairs) {
    PatchCase c;
    c.older = dir + "/" + pair.name + "-old";
    c.newer = dir + "/" + pair.name + "-new";
    makeFramedBundle(s, c.older, pair.name, pair.older);
    makeFramedBundle(s, c.newer, pair.name, pair.newer);
    cases.push_back(c);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    PatchCase& c = cases[i];
    const TreeStats stats = countTree(c.newer + Suite::kApp);
    c.bytes = stats.bytes;
    c.changed = changedBytes(c.older + Suite::kApp, c.newer + Suite::kApp);
    const std::string what =
        i == 0
            ? fmt("%.0f MiB bundle", double(stats.bytes) / kMiB) + " with 5% of its bytes changed"
            : s.o.pairs[i - 1].name + " " + fs::path(s.o.pairs[i - 1].older).filename().string() +
                  " to " + fs::path(s.o.pairs[i - 1].newer).filename().string();
    c.label = what + " (" + std::to_string(stats.files) + " files; the changed ones hold " +
              bytesText(double(c.changed)) + ")";
    std::printf("patch case: %s\n", c.label.c_str());
  }
  return cases;
}

/// Each side's figures over the alternating runs.
struct Side {
  std::vector<double> toEnd, device, tree, cancelled, space;
  std::vector<long> ownPeak, toolPeak;
};

void patchComparison(Suite& s, const CloningVolume& xfs, const std::string& download,
                     const PatchCase& c) {
  // The image lies on the root's file system, as the volume does.
  const std::string made =
      s.o.dir + "/images/patch-" + fs::path(c.newer).filename().string() + ".dmg";
  if (!exists(made)) {
    makeFolders(s.o.dir + "/images");
    runChecked({s.hdiutil, "create", "-srcfolder", c.newer, "-volname", "OrbisaMessenger", made},
               {{"UPDATER_SYSROOT", "/"}});
  }
  fs::copy_file(made, download + "/OrbisaMessenger.dmg", fs::copy_options::overwrite_existing);
  const std::string before = s.updaterBefore();
  const std::string source = c.newer + Suite::kApp;
  const std::string copied = s.root() + "/Applications/OrbisaMessenger-cp.app";
  Side ours, theirs, old;
  std::vector<double> baseAttach, baseCopy, baseSync, attachWrites;
  const auto reset = [&] {
    s.clearRun();
    runChecked({"/bin/cp", "-a", "--", c.older + Suite::kApp, s.installed()});
    xfs.settle();
  };
  /// A run of our updater, or of the one before the change (`executable`), into `side`.
  const auto updaterSide = [&](Side& side, const std::string& executable, int round) {
    const uint64_t written = xfs.deviceWritten(), usedBefore = xfs.used();
    SpaceSampler space(xfs);
    const auto u = s.runUpdater(c.label, {}, executable);
    const uint64_t peak = space.stop();
    xfs.settle();
    if (round == 0 && u.ok) s.check(c.label + ": installed bundle", source, s.installed());
    side.toEnd.push_back(u.r.seconds);
    side.device.push_back(double(xfs.deviceWritten() - written));
    side.tree.push_back(double(u.r.writtenBytes));
    side.cancelled.push_back(double(u.r.cancelledBytes));
    side.space.push_back(double(peak - usedBefore));
    side.ownPeak.push_back(u.ownPeak);
    side.toolPeak.push_back(u.toolPeak);
    CommandResult r;
    r.seconds = u.relaunch;
    return r;
  };
  std::vector<std::function<CommandResult(int)>> sides = {
      [&](int round) { return updaterSide(ours, {}, round); },
      [&](int round) {
        const uint64_t written = xfs.deviceWritten(), usedBefore = xfs.used();
        SpaceSampler space(xfs);
        const auto attached = runChecked({s.hdiutil, "attach", Suite::kImage}, s.rootEnv());
        // coreutils 9's default, said here: across two file systems nothing can be cloned.
        const auto cp =
            runChecked({"/bin/cp", "-a", "--reflink=auto", "--", s.volumeApp(), copied});
        const auto synced = runChecked({"/bin/sync"});
        const uint64_t peak = space.stop();
        xfs.settle();
        if (round == 0) s.check(c.label + ": cp -a out of the volume", source, copied);
        baseAttach.push_back(attached.seconds);
        baseCopy.push_back(cp.seconds);
        baseSync.push_back(synced.seconds);
        attachWrites.push_back(double(attached.writtenBytes));
        theirs.device.push_back(double(xfs.deviceWritten() - written));
        theirs.tree.push_back(
            double(attached.writtenBytes + cp.writtenBytes + synced.writtenBytes));
        theirs.cancelled.push_back(
            double(attached.cancelledBytes + cp.cancelledBytes + synced.cancelledBytes));
        theirs.space.push_back(double(peak - usedBefore));
        CommandResult r;
        r.seconds = attached.seconds + cp.seconds + synced.seconds;
        return r;
      }};
  if (!before.empty()) {
    sides.push_back([&](int round) { return updaterSide(old, before, round); });
  }
  const auto a = alternate(s.o.runs, s.o.dir, sides, reset);
  const double relaunch = median(a.seconds[0]), baseline = median(a.seconds[1]);
  const std::string label = "patch update, " + c.label;
  s.table.add({"time to relaunch, " + label +
                   ", /Applications on XFS with reflink, the volume on " +
                   "the root's file system, vs hdiutil attach + cp -a --reflink=auto + sync (" +
                   seconds(median(baseAttach)) + " + " + seconds(median(baseCopy)) + " + " +
                   seconds(median(baseSync)) + "); runs: " +
                   [&] {
                     std::string all;
                     for (const double v : a.seconds[0])
                       all += (all.empty() ? "" : ", ") + seconds(v);
                     return all;
                   }(),
               seconds(relaunch), seconds(baseline), fmt("%.2f", relaunch / baseline),
               mib(maxOf(ours.ownPeak)) + " updater", mib(maxOf(ours.toolPeak)) + " tool"});
  s.table.add({"  the same runs to their end (the set-aside bundle removed)",
               seconds(median(ours.toEnd)), seconds(baseline),
               fmt("%.2f", median(ours.toEnd) / baseline), "-", "-"});
  const double device = median(ours.device), baseDevice = median(theirs.device);
  s.table.add(
      {"  bytes that reached /Applications' device (data, metadata, log; each side written "
       "back after it); the changed files hold " +
           bytesText(double(c.changed)) + ", " +
           fmt("%.2f", device / double(std::max<uint64_t>(c.changed, 1))) + " of that",
       bytesText(device), bytesText(baseDevice), fmt("%.3f", device / baseDevice), "-", "-"});
  s.table.add(
      {"  write_bytes of the process tree (/proc/PID/io; the attach's extraction to the "
       "volume alone: " +
           bytesText(median(attachWrites)) + "), cancelled_write_bytes " +
           bytesText(median(ours.cancelled)) + " / " + bytesText(median(theirs.cancelled)),
       bytesText(median(ours.tree)), bytesText(median(theirs.tree)),
       fmt("%.2f", median(ours.tree) / median(theirs.tree)), "-", "-"});
  s.table.add({"  free space needed on /Applications (highest in use less before)",
               bytesText(median(ours.space)), bytesText(median(theirs.space)),
               fmt("%.3f", median(ours.space) / median(theirs.space)), "-", "-"});
  if (!before.empty()) {
    const double then = median(a.seconds[2]);
    s.table.add(
        {"  the same against the updater before the change (BENCH_UPDATER_BEFORE), in turn: "
         "time to relaunch; to the end " +
             seconds(median(ours.toEnd)) + " against " + seconds(median(old.toEnd)) +
             "; bytes to the device " + bytesText(device) + " against " +
             bytesText(median(old.device)) + "; free space " + bytesText(median(ours.space)) +
             " against " + bytesText(median(old.space)),
         seconds(relaunch), seconds(then), fmt("%.2f", relaunch / then), "-", "-"});
  }
  addRoad(s,
          "patch update, " + c.label + ": " + fmt("%.2f", relaunch / baseline) +
              " of the baseline; " + bytesText(device) + " written to /Applications against " +
              bytesText(baseDevice),
          label, reset, relaunch, baseAttach, baseCopy, baseSync);
  s.clearRun();
}

/// /Applications on the XFS while it lives, with what it held; the Download folder bound from
/// the root's file system.
class CloningApplications {
 public:
  CloningApplications(Suite& s, uint64_t bytes)
      : apps_(s.root() + "/Applications"),
        aside_(s.o.dir + "/applications-aside"),
        download_(s.o.dir + "/patch-download") {
    if (::rename(apps_.c_str(), aside_.c_str()) != 0) {
      throw std::runtime_error("cannot set " + apps_ + " aside");
    }
    makeFolders(apps_);
    try {
      xfs_ = std::make_unique<CloningVolume>(s.o.dir + "/applications-xfs.img", apps_, bytes);
    } catch (...) {
      (void)::rmdir(apps_.c_str());
      (void)::rename(aside_.c_str(), apps_.c_str());
      throw;
    }
    runChecked({"/bin/cp", "-a", "--", aside_ + "/Updater.app", apps_ + "/Updater.app"});
    makeFolders(download_);
    makeFolders(apps_ + "/Download");
    if (::mount(download_.c_str(), (apps_ + "/Download").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      throw std::runtime_error("cannot bind the Download folder into the XFS");
    }
  }
  ~CloningApplications() {
    (void)::umount2((apps_ + "/Download").c_str(), 0);
    xfs_.reset();
    removeTree(download_);
    (void)::rmdir(apps_.c_str());
    (void)::rename(aside_.c_str(), apps_.c_str());
  }
  CloningApplications(const CloningApplications&) = delete;
  CloningApplications& operator=(const CloningApplications&) = delete;

  const CloningVolume& xfs() const { return *xfs_; }
  const std::string& download() const { return download_; }

 private:
  std::string apps_, aside_, download_;
  std::unique_ptr<CloningVolume> xfs_;
};

}  // namespace

void measurePatch(Suite& s) {
  const auto cases = makeCases(s);
  uint64_t largest = 0;
  for (const auto& c : cases) largest = std::max(largest, c.bytes);
  // The installed version, the staged copy and the baseline's copy, with room to spare.
  std::unique_ptr<CloningApplications> layout;
  try {
    layout = std::make_unique<CloningApplications>(s, std::max<uint64_t>(4 * largest, 2ull << 30));
  } catch (const std::exception& e) {
    std::printf("the patch case is skipped: %s\n", e.what());
    return;
  }
  std::printf(
      "/Applications is an XFS with reflink on %s; the volume stays on the root's file "
      "system\n",
      layout->xfs().device().c_str());
  for (const auto& c : cases) patchComparison(s, layout->xfs(), layout->download(), c);
}

}  // namespace bench
