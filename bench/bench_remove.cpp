// The updater's tree removal alone, as a program of its own so that its time and peak memory
// can be measured like those of any other command:
//   bench_remove PATH               the way the updater removes (FileManager::removeItem)
//   bench_remove --workers N PATH   the same removal with exactly N threads
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/file_manager.h"
#include "platform/linux/tree_remove_linux.h"

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--workers") == 0) {
    const auto removed =
        platform::linux_host::removeTree(argv[3], platform::linux_host::TreeRemoveMode::kAsItIs,
                                         static_cast<unsigned>(std::atoi(argv[2])));
    if (removed) return 0;
    std::fprintf(stderr, "bench_remove: at \"%s\": %s\n",
                 platform::linux_host::failedEntry(removed.error()).c_str(),
                 removed.error().code().message().c_str());
    return 1;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_remove [--workers N] PATH\n");
    return 2;
  }
  const auto removed = platform::FileManager().removeItem(argv[1]);
  if (!removed) {
    std::fprintf(stderr, "bench_remove: %s\n", removed.error().localizedDescription().c_str());
    return 1;
  }
  return 0;
}
