// The disk image tool's attach against `bsdtar -x`, and its detach against `rm -rf`.
#include "bench_measures.h"

#include <string>

namespace bench {

void measureAttach(Suite& s) {
  s.useImage(s.big);
  const std::string extracted = s.o.dir + "/extracted";
  const std::string volume = s.root() + "/Volumes/OrbisaMessenger";
  const auto a =
      alternate(s.o.runs, s.o.dir,
                {[&](int round) {
                   auto r = runChecked({s.hdiutil, "attach", Suite::kImage}, s.rootEnv());
                   if (round == 0) s.check("attach", s.big + Suite::kApp, s.volumeApp());
                   return r;
                 },
                 [&](int) {
                   makeFolders(extracted);
                   return runChecked({"/usr/bin/bsdtar", "-xf", s.image(), "-C", extracted});
                 }},
                [&] {
                  removeTree(extracted);
                  s.clearVolumes();
                });
  s.table.add(ratioRow("hdiutil attach of the image of the " + s.bigLabel() + " vs bsdtar -x", a));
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
