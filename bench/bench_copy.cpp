// The updater's tree copy alone, as a program of its own so that its time and peak memory can
// be measured like those of any other command:
//   bench_copy FROM TO              the way the updater copies (FileManager::copyItem)
//   bench_copy --workers N FROM TO  the same copy with exactly N threads
//   bench_copy --reuse OLD FROM TO  the updater's copy reusing the files of OLD, as it reuses
//                                   the set-aside bundle's
#include <cstdio>
#include <cstring>

#include "bench_number.h"
#include "platform/file_manager.h"
#include "platform/linux/tree_copy_linux.h"

namespace {

int usage() {
  (void)std::fprintf(stderr, "usage: bench_copy [--workers N | --reuse OLD] FROM TO\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--workers") == 0) {
    const auto workers = bench::wholeNumber<unsigned>(argv[2]);
    if (!workers) return usage();
    const auto copied = platform::linux_host::copyTree(argv[3], argv[4], *workers);
    if (copied) return 0;
    (void)std::fprintf(stderr, "bench_copy: at \"%s\": %s\n", copied.error().entry.c_str(),
                       copied.error().code.message().c_str());
    return 1;
  }
  const bool reuse = argc == 5 && std::strcmp(argv[1], "--reuse") == 0;
  if (argc != 3 && !reuse) return usage();
  // The updater's copy hashes what it writes for the check of the staged copy.
  platform::CopiedDigests digests;
  const auto copied =
      reuse ? platform::FileManager().copyItem(
                  argv[3], argv[4], {}, platform::CopyDestination::kNothing, argv[2], &digests)
            : platform::FileManager().copyItem(argv[1], argv[2], {},
                                               platform::CopyDestination::kNothing, {}, &digests);
  if (!copied) {
    (void)std::fprintf(stderr, "bench_copy: %s\n", copied.error().localizedDescription().c_str());
    return 1;
  }
  return 0;
}
