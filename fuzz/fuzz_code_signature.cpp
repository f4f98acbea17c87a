// Fuzzes the reader of a bundle's signature file (Contents/_CodeSignature/CodeResources), which
// a check of a new version reads from wherever that version came from. What the reader takes
// must be what the writer would write: encoding it again gives the same bytes, every item is
// where find() looks for it, and the signature check runs without harm on whatever was read.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/linux/code_resources_linux.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "reader broke its promise: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform::linux_host;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto parsed = parseCodeResources(bytes);
  const auto read = readCodeResources(bytes);
  if (!parsed) {
    check(!read, "a file it cannot parse passed the signature check");
    (void)parsed.error().localizedDescription();
    return 0;
  }
  const CodeResources& r = parsed.value();
  check(r.signedSize <= bytes.size(), "the signed part lies within the file");
  check(encodeSignedPart(r) == bytes.substr(0, r.signedSize), "written again, the same bytes");
  for (size_t i = 0; i < r.items.size(); ++i) {
    check(r.find(r.items[i].path) == &r.items[i], "every item is found where it is");
  }
  // Forging a signature is out of the fuzzer's reach; the check must just say no.
  if (read) check(read.value().items == r.items, "the checked file reads the same");
  return 0;
}
