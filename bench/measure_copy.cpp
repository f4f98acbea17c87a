// The updater's tree copy against `cp -a`: of the bundle, and of a tree of small files.
#include "bench_measures.h"

#include <string>

namespace bench {
namespace {

void copyComparison(Suite& s, const std::string& what, const std::string& source) {
  const std::string dest = s.o.dir + "/copy-dest";
  const auto a = alternate(s.o.runs, s.o.dir,
                           {[&](int round) {
                              auto r = runChecked({s.copyTool, source, dest});
                              if (round == 0) s.check(what + ": the updater's copy", source, dest);
                              return r;
                            },
                            [&](int) {
                              return runChecked({"/bin/cp", "-a", "--", source, dest});
                            },
                            [&](int round) {
                              auto r = runChecked({s.copyTool, "--workers", "1", source, dest});
                              if (round == 0)
                                s.check(what + ": the copy with one worker", source, dest);
                              return r;
                            }},
                           [&] { removeTree(dest); });
  s.table.add(ratioRow(what + " vs cp -a", a, 0, 1));
  s.table.add(ratioRow(what + " with one worker vs cp -a", a, 2, 1));
}

}  // namespace

void measureCopy(Suite& s) { copyComparison(s, "copy " + s.bigLabel(), s.big + Suite::kApp); }

void measureSmallFiles(Suite& s) {
  const int files = s.o.full ? 50000 : 10000;
  const std::string top = s.o.dir + "/small";
  removeTree(top);
  generate(TreeShape::Kind::kSmallFiles, files, 0, s.o.seed + 2, top);
  copyComparison(s, "copy " + std::to_string(files) + " small files", top);
  removeTree(top);
}

}  // namespace bench
