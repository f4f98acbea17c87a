// Fuzzes the reader of a bundle's signature file (Contents/_CodeSignature/CodeResources), which
// a check of a new version reads from wherever that version came from. What the reader takes
// must be what the writer would write: encoding it again gives the same bytes and the same
// signature line, its items are in strict path order, and the checked reader, which reads the
// same bytes in a stream, the signature first, says the same of them; the same items signed
// afresh must pass that reader whole.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/linux/code_resources_linux.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    (void)std::fprintf(stderr, "reader broke its promise: %s\n", what);
    std::abort();
  }
}

const platform::linux_host::SigningKey& fuzzKey() {
  static const platform::linux_host::SigningKey key =
      std::move(platform::linux_host::SigningKey::generate().value());
  return key;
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
  check(bytes.substr(r.signedSize) == "signature " + toHex(r.signature) + "\n",
        "the signature line is the file's end");
  for (size_t i = 1; i < r.items.size(); ++i) {
    check(r.items[i - 1].path < r.items[i].path, "items in strict path order");
  }
  // Forging a signature is out of the fuzzer's reach; the check must just say no.
  if (read) check(read.value().items == r.items, "the checked file reads the same");
  CodeResources again = r;
  const auto resigned = readCodeResources(signCodeResources(again, fuzzKey()));
  check(resigned.ok(), "what it took, signed afresh, passes the checked reader");
  check(resigned.value().items == r.items && resigned.value().version == r.version,
        "signed afresh, the same items");
  return 0;
}
