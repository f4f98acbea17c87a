// The updater's tree removal alone, as a program of its own so that its time and peak memory
// can be measured like those of any other command:
//   bench_remove PATH               the way the updater removes (FileManager::removeItem)
//   bench_remove --workers N PATH   the same removal with exactly N threads
#include <cstdio>
#include <cstring>

#include "bench_number.h"
#include "platform/file_manager.h"
#include "platform/linux/tree_remove_linux.h"

namespace {

int usage() {
  (void)std::fprintf(stderr, "usage: bench_remove [--workers N] PATH\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--workers") == 0) {
    const auto workers = bench::wholeNumber<unsigned>(argv[2]);
    if (!workers) return usage();
    const auto removed = platform::linux_host::removeTree(
        argv[3], platform::linux_host::TreeRemoveMode::kAsItIs, *workers);
    if (removed) return 0;
    (void)std::fprintf(stderr, "bench_remove: at \"%s\": %s\n", removed.error().entry.c_str(),
                       removed.error().code.message().c_str());
    return 1;
  }
  if (argc != 2) return usage();
  const auto removed = platform::FileManager().removeItem(argv[1]);
  if (!removed) {
    (void)std::fprintf(stderr, "bench_remove: %s\n",
                       removed.error().localizedDescription().c_str());
    return 1;
  }
  return 0;
}
