// The setup that the measures of the benchmark share: the built programs, the trees made from
// the seed, the throwaway system root and the updater's runs in it, and the checks that failed.
// Each measure is a function of its own (bench_measures.h).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "bench_common.h"
#include "bench_process.h"
#include "bench_road.h"
#include "bench_trace.h"

namespace bench {

/// One run of the updater in the system root.
struct UpdaterRun {
  CommandResult r;
  bool ok = false;
  double relaunch = 0;  ///< from the updater's start to the relaunched application's
  double appStart = 0;  ///< the application's start, CLOCK_MONOTONIC
  double attachTool = -1, detachTool = -1;
  ToolSpans tool;
  long ownPeak = 0, toolPeak = 0;
};

class Suite {
 public:
  static constexpr const char* kApp = "/OrbisaMessenger.app";
  static constexpr const char* kImage = "/Applications/Download/OrbisaMessenger.dmg";

  explicit Suite(Options options);

  /// Runs the measures the options ask for, prints the table, and exits 1 if a check failed.
  void run();

  Options o;
  Table table;
  // The built programs.
  std::string copyTool, removeTool, verifyTool, flushTool, hdiutil, codesign, demoApp,
      updaterBundle, key;
  // The trees, each a folder holding kApp: the bundle, its installed version, the little one,
  // the small-file bundles.
  std::string big, old, little, smallNew, smallOld;
  int smallFiles = 0;
  TreeStats bigStats;
  // The real-tree bundles: a bundle's frame with a copy of the machine's o.realTree in its
  // resources, new and installed; and what the copy holds.
  std::string realNew, realOld;
  TreeStats realStats;
  /// The road of each relaunch case, drawn at the end (Options::road).
  std::vector<RoadCase> roads;

  std::string bigLabel() const;
  std::string realLabel() const;
  /// Signs the bundle in `folder` with the vendor's key.
  void sign(const std::string& folder);
  void check(const std::string& what, const std::string& a, const std::string& b);
  void fail(const std::string& what);

  // -- the system root ------------------------------------------------------------------------
  std::string root() const { return o.dir + "/root"; }
  std::string image() const { return root() + kImage; }
  std::string installed() const { return root() + "/Applications/OrbisaMessenger.app"; }
  std::string volumeApp() const { return root() + "/Volumes/OrbisaMessenger" + kApp; }
  std::map<std::string, std::string> rootEnv() const { return {{"UPDATER_SYSROOT", root()}}; }

  /// Puts the image of the bundle in `folder` into the Download folder, made the first time.
  void useImage(const std::string& folder);
  void clearVolumes();
  /// Leaves the root as before any update: no application, no volume, nothing of ours.
  void clearRun();

  /// One run of the updater in the root, `prefix` (a tracer) before it; checks that it ended
  /// as a run does and relaunched the application with its argument, and waits for that to end.
  /// `executable` (a host path in the root) runs another build's updater instead of ours.
  UpdaterRun runUpdater(const std::string& label, const std::vector<std::string>& prefix = {},
                        const std::string& executable = {});

  /// Another build's updater (BENCH_UPDATER_BEFORE names its Updater.app) put in the root
  /// beside ours, with a Download folder holding the same image; its executable's host path,
  /// or empty when none is named.
  std::string updaterBefore();

 private:
  /// Bundles are signed by one vendor's key and start the demo application, which records
  /// when it starts.
  void makeBundles();
  /// Throws std::runtime_error when the tree is not there or too small to stand for a real
  /// application.
  void makeRealBundles();
  void makeRoot();
  std::string toolLog() const { return o.dir + "/tool.log"; }
  std::string startedRecord() const { return o.dir + "/app.started"; }
  std::string argumentsRecord() const { return o.dir + "/app.arguments"; }

  int failures_ = 0;
};

}  // namespace bench
