// The updater's benchmark: its tree copy against `cp -a`, its tree removal against `rm -rf`, one
// poll of the running applications among many processes and the time from the application's
// exit to the updater's "is terminated" line, whole updater runs in a throwaway
// system root (the time to relaunch of a signed update against attaching the image, copying
// the bundle with `cp -a` and `sync`, and its parts), the check of the signature and the flush
// of a staged copy against the copy itself, and the disk image tool's attach against
// `bsdtar -x` and detach against `rm -rf`, and the peak memory of runs whose check meets a
// hostile signature file or a genuine one of 50,000 items. Every comparison runs alternately in
// the same process, so a noisy machine slows both sides alike; the figures that matter are the
// ratios.
//
//   updater_bench suite --dir DIR --build BUILD [--scale small|full] [--runs N] [--seed S]
//                       [--crowd N] [--real-tree PATH] [--road SVG]
//                       [--pairs NAME=OLDER:NEWER,...]
//                       [--only copy,remove,small,poll,run,relaunch,real,parts,attach,
//                               signature,patch]
//   updater_bench gen bundle|small|small-bundle DIR [--files N] [--bytes B] [--seed S]
//   updater_bench compare A B
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "bench_suite.h"

namespace {

int usage() {
  (void)std::fprintf(
      stderr,
      "usage: updater_bench suite --dir DIR --build BUILD [--scale small|full] [--runs N]\n"
      "                           [--seed S] [--crowd N] [--real-tree PATH] [--road SVG]\n"
      "                           [--pairs NAME=OLDER:NEWER,...]\n"
      "                           [--only copy,remove,small,poll,run,relaunch,real,parts,attach,\n"
      "                                   signature,patch]\n"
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
      bench::Options o;
      o.dir = flags["dir"];
      o.build = flags["build"];
      if (o.dir.empty() || o.build.empty()) return usage();
      o.full = flags["scale"] == "full";
      o.runs = flags.count("runs") ? std::stoi(flags["runs"]) : 5;
      o.seed = seed;
      if (flags.count("crowd")) o.crowd = std::stoi(flags["crowd"]);
      if (flags.count("real-tree")) o.realTree = flags["real-tree"];
      if (flags.count("road")) o.road = flags["road"];
      for (size_t at = 0; flags.count("pairs") && at < flags["pairs"].size();) {
        const std::string& list = flags["pairs"];
        const size_t comma = std::min(list.find(',', at), list.size());
        const std::string pair = list.substr(at, comma - at);
        const size_t eq = pair.find('='), colon = pair.find(':');
        if (eq == std::string::npos || colon == std::string::npos || colon < eq) return usage();
        o.pairs.push_back(
            {pair.substr(0, eq), pair.substr(eq + 1, colon - eq - 1), pair.substr(colon + 1)});
        at = comma + 1;
      }
      for (size_t at = 0; flags.count("only") && at <= flags["only"].size();) {
        const size_t comma = std::min(flags["only"].find(',', at), flags["only"].size());
        if (comma > at) o.only.insert(flags["only"].substr(at, comma - at));
        at = comma + 1;
      }
      bench::Suite(o).run();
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
    (void)std::fprintf(stderr, "updater_bench: %s\n", e.what());
    return 1;
  }
}
