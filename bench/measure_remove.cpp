// The updater's tree removal against `rm -rf`.
#include "bench_measures.h"

#include <string>

namespace bench {

/// The updater's removal, the same with one worker, and `rm -rf`, in turn, each of a copy
/// made by `cp -a` and written back just before, as an installed bundle would be.
void measureRemove(Suite& s) {
  const std::string source = s.big + Suite::kApp;
  const std::string dest = s.o.dir + "/copy-dest";
  const auto gone = [&](const std::string& what) {
    if (exists(dest)) s.fail(what + " left " + dest);
  };
  const auto a = alternate(s.o.runs, s.o.dir,
                           {[&](int) {
                              auto r = runChecked({s.removeTool, dest});
                              gone("the updater's removal");
                              return r;
                            },
                            [&](int) {
                              return runChecked({"/bin/rm", "-rf", "--", dest});
                            },
                            [&](int) {
                              auto r = runChecked({s.removeTool, "--workers", "1", dest});
                              gone("the removal with one worker");
                              return r;
                            }},
                           [&] {
                             removeTree(dest);
                             runChecked({"/bin/cp", "-a", "--", source, dest});
                           });
  removeTree(dest);
  const std::string what = "remove " + s.bigLabel() + ", written back";
  s.table.add(ratioRow(what + " vs rm -rf", a, 0, 1));
  s.table.add(ratioRow(what + " with one worker vs rm -rf", a, 2, 1));
}

}  // namespace bench
