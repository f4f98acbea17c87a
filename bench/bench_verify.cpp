// The updater's check of a staged bundle's signature alone, as a program of its own so that it
// can be timed like any other command:
//   bench_verify STAGED INSTALLED   what the updater does for a signed installed version: the
//                                   installed one's requirement, then the staged copy checked
//                                   against it (designatedRequirement, verifyCodeSignature)
//   bench_verify STAGED             the staged copy's signature checked alone
// Absolute paths lie inside UPDATER_SYSROOT ("/" when unset), as for the updater.
#include <cstdio>
#include <optional>

#include "platform/code_signature.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    (void)std::fprintf(stderr, "usage: bench_verify STAGED [INSTALLED]\n");
    return 2;
  }
  std::optional<platform::CodeRequirement> requirement;
  if (argc == 3) {
    auto required = platform::designatedRequirement(argv[2]);
    if (!required) {
      (void)std::fprintf(stderr, "bench_verify: %s\n",
                         required.error().localizedDescription().c_str());
      return 1;
    }
    requirement = std::move(required.value());
  }
  const auto verified = requirement ? platform::verifyCodeSignature(argv[1], *requirement)
                                    : platform::verifyCodeSignature(argv[1]);
  if (!verified) {
    (void)std::fprintf(stderr, "bench_verify: %s\n",
                       verified.error().localizedDescription().c_str());
    return 1;
  }
  return 0;
}
