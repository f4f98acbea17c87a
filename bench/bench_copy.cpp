// The updater's tree copy alone, as a program of its own so that its time and peak memory can
// be measured like those of any other command: bench_copy FROM TO.
#include <cstdio>

#include "platform/file_manager.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_copy FROM TO\n");
    return 2;
  }
  const auto copied = platform::FileManager().copyItem(argv[1], argv[2]);
  if (!copied) {
    std::fprintf(stderr, "bench_copy: %s\n", copied.error().localizedDescription().c_str());
    return 1;
  }
  return 0;
}
