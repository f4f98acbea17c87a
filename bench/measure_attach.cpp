// The disk image tool's attach against `bsdtar -x`, and its detach against `rm -rf`.
#include "bench_measures.h"

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace bench {

void measureAttach(Suite& s) {
  // Another build of the tool (BENCH_HDIUTIL_BEFORE), attaching the same image in turn.
  const char* beforeEnv = std::getenv("BENCH_HDIUTIL_BEFORE");
  const std::string before = beforeEnv ? absolute(beforeEnv) : "";
  const std::string extracted = s.o.dir + "/extracted";
  const std::string volume = s.root() + "/Volumes/OrbisaMessenger";
  const auto attachComparison = [&](const std::string& folder, const std::string& label) {
    s.useImage(folder);
    std::vector<std::function<CommandResult(int)>> sides = {
        [&](int round) {
          auto r = runChecked({s.hdiutil, "attach", Suite::kImage}, s.rootEnv());
          if (round == 0) s.check("attach", folder + Suite::kApp, s.volumeApp());
          return r;
        },
        [&](int) {
          makeFolders(extracted);
          return runChecked({"/usr/bin/bsdtar", "-xf", s.image(), "-C", extracted});
        }};
    if (!before.empty()) {
      sides.push_back([&](int) {
        return runChecked({before, "attach", Suite::kImage}, s.rootEnv());
      });
    }
    const auto a = alternate(s.o.runs, s.o.dir, sides, [&] {
      removeTree(extracted);
      s.clearVolumes();
    });
    s.table.add(ratioRow("hdiutil attach of the image of the " + label + " vs bsdtar -x", a, 0, 1));
    if (!before.empty()) {
      s.table.add(ratioRow("the same vs the tool before (BENCH_HDIUTIL_BEFORE), in turn", a, 0, 2));
    }
  };
  // The images the run has made for its other parts.
  if (!before.empty()) {
    if (!s.smallNew.empty()) {
      attachComparison(s.smallNew, std::to_string(s.smallFiles) + " files under 4 KB");
    }
    if (!s.realNew.empty()) attachComparison(s.realNew, s.realLabel());
  }
  attachComparison(s.big, s.bigLabel());
  const auto detachComparison = [&](const std::string& when, bool writtenBack) {
    const auto d = alternate(
        s.o.runs, s.o.dir,
        {[&](int) {
           auto r = runChecked({s.hdiutil, "detach", "/Volumes/OrbisaMessenger"}, s.rootEnv());
           if (exists(volume)) s.fail("detach left " + volume);
           return r;
         },
         [&](int) {
           return runChecked({"/bin/rm", "-rf", "--", volume});
         }},
        [&] { s.clearVolumes(); },
        [&] {
          runChecked({s.hdiutil, "attach", Suite::kImage}, s.rootEnv());
          if (writtenBack) settle(s.o.dir);
        });
    s.table.add(ratioRow("hdiutil detach of that volume, " + when + ", vs rm -rf of it", d));
  };
  detachComparison("right after the attach", false);
  detachComparison("written back (as after the flush of a run)", true);
  s.clearVolumes();
}

}  // namespace bench
