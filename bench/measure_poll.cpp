// One poll of the running applications among many processes, against a bare scan of /proc.
#include "bench_measures.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/workspace.h"

namespace bench {
namespace {

/// The least any poll must do: list /proc and read each process's executable link.
void bareScan() {
  DIR* dir = ::opendir("/proc");
  if (!dir) return;
  char target[4096];
  char link[300];
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::snprintf(link, sizeof link, "%s/exe", e->d_name);
    (void)::readlinkat(::dirfd(dir), link, target, sizeof target);
  }
  ::closedir(dir);
}

}  // namespace

void measurePoll(Suite& s, int crowd) {
  const platform::Workspace workspace;
  std::vector<double> ours, bare;
  size_t seen = 0;
  for (int i = 0; i < 41; ++i) {
    auto start = Clock::now();
    seen = workspace.runningApplications().size();
    ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    start = Clock::now();
    bareScan();
    bare.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(ours.begin(), ours.end());
  s.table.add({"one poll of the running applications among " + std::to_string(crowd) +
                   " extra processes (" + std::to_string(seen) + " apps seen; worst " +
                   seconds(ours.back()) + ") vs bare /proc scan",
               seconds(median(ours)), seconds(median(bare)),
               fmt("%.2f", median(ours) / median(bare)), "-", "-"});
}

}  // namespace bench
