// Fuzzes the reader of a bundle's signature file (Contents/_CodeSignature/CodeResources), which
// a check of a new version reads from wherever that version came from. What the reader takes
// must be what the writer would write: encoding it again gives the same bytes and the same
// signature line, its items are in strict path order, and the checked reader, which reads the
// same bytes in a stream, the signature first, says the same of them; the same items signed
// afresh must pass that reader whole. The stream says the same from an open file (the pread of
// a check) as from memory, and a reader stopped after any item and finished says of the file
// what reading it to its end says.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/code_resources_linux.h"
#include "platform/posix/file_descriptor.h"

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

/// The input as an open file.
const platform::linux_host::FileSignatureSource& fileOf(std::string_view bytes) {
  static const platform::posix::ScopedFd fd(::memfd_create("CodeResources", MFD_CLOEXEC));
  static platform::linux_host::FileSignatureSource source(-1, 0);
  if (!fd.valid() || ::ftruncate(fd.get(), 0) != 0 ||
      ::pwrite(fd.get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    std::abort();
  }
  source = platform::linux_host::FileSignatureSource(fd.get(), bytes.size());
  return source;
}

/// What a reader says of a file: its verdict, and the items it handed out.
struct Reading {
  std::string failure;  ///< empty when it took the file
  std::vector<platform::linux_host::SignedItem> items;
};

/// Reads `source` as a check does, `stopAfter` items at most, then finishes.
Reading readThrough(const platform::linux_host::SignatureSource& source,
                    platform::linux_host::CodeResourcesReader::Trust trust, size_t stopAfter) {
  using platform::linux_host::CodeResourcesReader;
  CodeResourcesReader reader(source, trust);
  Reading out;
  if (auto opened = reader.open(); !opened) {
    out.failure = opened.error().localizedDescription();
    return out;
  }
  if (trust == CodeResourcesReader::Trust::checked) {
    if (auto checked = reader.checkSignature(); !checked) {
      out.failure = checked.error().localizedDescription();
      return out;
    }
  }
  platform::linux_host::SignedItem item;
  while (out.items.size() < stopAfter) {
    const auto more = reader.next(item);
    if (!more) {
      out.failure = more.error().localizedDescription();
      return out;
    }
    if (!more.value()) return out;
    out.items.push_back(item);
  }
  if (auto rest = reader.finish(); !rest) out.failure = rest.error().localizedDescription();
  return out;
}

/// What reading `bytes` whole says.
Reading wholeReading(const platform::Result<platform::linux_host::CodeResources>& read) {
  Reading out;
  if (read) {
    out.items = read.value().items;
  } else {
    out.failure = read.error().localizedDescription();
  }
  return out;
}

/// Whether `part`, stopped early, says what `whole` says, and hands out the first of its items.
bool saysTheSame(const Reading& part, const Reading& whole) {
  if (part.failure != whole.failure) return false;
  return !part.failure.empty() ||
         (part.items.size() <= whole.items.size() &&
          std::equal(part.items.begin(), part.items.end(), whole.items.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform::linux_host;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto parsed = parseCodeResources(bytes);
  const auto read = readCodeResources(bytes);

  // From an open file, whole or stopped anywhere: the same verdict.
  using Trust = CodeResourcesReader::Trust;
  const Reading whole = wholeReading(parsed), checkedWhole = wholeReading(read);
  const size_t stop = std::hash<std::string_view>()(bytes) % 8;
  const FileSignatureSource& file = fileOf(bytes);
  const Reading fromFile = readThrough(file, Trust::checked, SIZE_MAX);
  check(fromFile.failure == checkedWhole.failure && fromFile.items == checkedWhole.items,
        "read from an open file, the same as from memory");
  const Reading stoppedChecked = readThrough(file, Trust::checked, stop);
  check(saysTheSame(stoppedChecked, checkedWhole),
        "a checked reader stopped early and finished says what reading to the end says");
  const MemorySignatureSource memory(bytes);
  const Reading stopped = readThrough(memory, Trust::unchecked, stop);
  check(saysTheSame(stopped, whole),
        "a reader stopped early and finished says what reading to the end says");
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
  const std::string signedAfresh = signCodeResources(again, fuzzKey());
  const auto resigned = readCodeResources(signedAfresh);
  check(resigned.ok(), "what it took, signed afresh, passes the checked reader");
  check(resigned.value().items == r.items && resigned.value().version == r.version,
        "signed afresh, the same items");
  const Reading resignedStopped = readThrough(fileOf(signedAfresh), Trust::checked, stop);
  check(saysTheSame(resignedStopped, wholeReading(resigned)),
        "signed afresh, read from an open file, stopped early and finished, it passes");
  return 0;
}
