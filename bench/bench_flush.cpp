// The ways to make a copied tree durable, as a program of its own so that each can be timed
// like any other command:
//   bench_flush files PATH [WORKERS]      a flush of every file and folder of the tree, over
//                                         workers (32 unless given)
//   bench_flush writeback PATH [WORKERS]  the same after a pass that starts every file's
//                                         write-back: what FileManager::synchronizeItem does
//   bench_flush filesystem PATH           one flush of the whole file system that holds it
//                                         (syncfs)
#include <cstdio>
#include <cstring>
#include <optional>

#include "bench_number.h"
#include "platform/linux/tree_sync_linux.h"
#include "platform/linux/tree_walk_linux.h"

int main(int argc, char** argv) {
  // As many workers as the file manager's flush unless given.
  const auto workers = argc > 3 ? bench::wholeNumber<unsigned>(argv[3]) : 32U;
  if (argc < 3 || argc > 4 || !workers ||
      (std::strcmp(argv[1], "files") != 0 && std::strcmp(argv[1], "filesystem") != 0 &&
       std::strcmp(argv[1], "writeback") != 0)) {
    (void)std::fprintf(stderr, "usage: bench_flush files|writeback|filesystem PATH [WORKERS]\n");
    return 2;
  }
  auto parent = platform::linux_host::openParentOf(argv[2]);
  if (!parent) {
    (void)std::fprintf(stderr, "bench_flush: %s\n", parent.error().localizedDescription().c_str());
    return 1;
  }
  const platform::linux_host::ItemAt item{parent.value().first.get(), parent.value().second};
  if (std::strcmp(argv[1], "filesystem") == 0) {
    if (const int err = platform::linux_host::synchronizeFileSystem(item)) {
      (void)std::fprintf(stderr, "bench_flush: %s\n", std::strerror(err));
      return 1;
    }
    return 0;
  }
  const auto mode = std::strcmp(argv[1], "writeback") == 0
                        ? platform::linux_host::TreeSyncMode::kWriteBackFirst
                        : platform::linux_host::TreeSyncMode::kFlushEach;
  const auto synced = platform::linux_host::synchronizeTree(item, *workers, mode);
  if (!synced) {
    const auto& failure = synced.error();
    (void)std::fprintf(stderr, "bench_flush: %s%s%s\n", failure.entry.c_str(),
                       failure.entry.empty() ? "" : ": ", failure.code.message().c_str());
    return 1;
  }
  return 0;
}
