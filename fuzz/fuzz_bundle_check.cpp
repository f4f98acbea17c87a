// Fuzzes the check of a bundle against its signature as the updater runs it: the version-2
// signature file read as a stream (CodeResourcesReader) and merged with the walk of the bundle
// (compareBundle), against one bundle made at start. The bundle has what real ones have and
// what a walk can get wrong: links (one dangling), a 0700 folder, a set-user-ID file, names
// that need escaping (a space, "%", a line feed, a byte that is not UTF-8, a bidi override),
// "Resources-c" beside "Resources/", a sibling "_CodeSignature.old" beside the signature's own
// folder, a chain of folders deeper than the walk keeps open (one of them of the longest name),
// a file larger than one read, and files that a copy "wrote" (their digests remembered, as the
// staging copy leaves them). Lines longer than the reader's buffer come from the seeds.
//
// An input is a control byte and the item lines of a signature file; the target adds the
// header and signs it. What it asserts, on every input:
// - the bundle is accepted exactly when the lines list it as it is; a file the reader cannot
//   take is refused as the reader says, whatever the bundle holds; otherwise the refusal names
//   the first path in byte order where listing and bundle differ, with the kind of difference
//   (the target works that out on its own, below);
// - the verdict is the same read in short pieces, on any number of workers, and with the
//   checked reader over an open file (pread), its signature checked;
// - a file of the bundle changed after the copy took its digest is never taken for the copy's,
//   and a signature file changed after its signature was checked is refused as changed.
// The mutator edits the listing as a signer or an attacker would (an item dropped, added, one
// field of one changed), besides libFuzzer's byte mutations; and at start every such
// single-field edit of the correct listing is checked once, so that a check that misses one
// kind of difference fails every run, not by luck.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/code_signature.h"
#include "platform/linux/bundle_walk_linux.h"
#include "platform/linux/code_resources_linux.h"
#include "platform/linux/copied_digests_linux.h"
#include "platform/posix/file_descriptor.h"
#include "platform/text.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace fs = std::filesystem;

namespace {

using namespace platform::linux_host;
using platform::Error;
using platform::SignatureErrc;
using platform::posix::ScopedFd;

// -- what went wrong ----------------------------------------------------------------------

/// What is being checked, for a failure's message; empty for the input.
std::string g_context;

void expect(bool ok, const char* what) {
  if (ok) return;
  (void)std::fprintf(stderr, "bundle check broke its promise on %s: %s\n",
                     g_context.empty() ? "the input" : g_context.c_str(), what);
  std::abort();
}

// -- the bundle ---------------------------------------------------------------------------

struct Made {
  std::string path;
  ItemKind kind;
  uint32_t mode;
  std::string data;     ///< a file's data, a link's target
  bool copied = false;  ///< a file whose digest a copy remembers
};

int g_bundle = -1;  // the bundle's folder, open for as long as the target runs
std::vector<Made> g_made;
std::vector<SignedItem> g_truth;  ///< the bundle as a correct listing has it, in path order
std::string g_truthLines;         ///< those items as the lines of a signature file
const SigningKey* g_key = nullptr;

std::string repeated(std::string_view part, size_t bytes) {
  std::string out;
  while (out.size() < bytes) out.append(part);
  out.resize(bytes);
  return out;
}

std::vector<Made> bundleContents() {
  const std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>CFBundleIdentifier</key><string>com.example.fuzz</string></dict></plist>\n";
  std::vector<Made> made = {
      {"Contents", ItemKind::folder, 0755, {}},
      {"Contents/Info.plist", ItemKind::file, 0644, plist},
      {"Contents/MacOS", ItemKind::folder, 0755, {}},
      {"Contents/MacOS/App", ItemKind::file, 0755, "#!/bin/sh\nexit 0\n", true},
      {"Contents/MacOS/helper", ItemKind::file, 04755, "helper", false},
      {"Contents/Private", ItemKind::folder, 0700, {}},
      {"Contents/Private/key", ItemKind::file, 0600, "secret", true},
      {"Contents/Resources", ItemKind::folder, 0755, {}},
      {"Contents/Resources/50% of\nit", ItemKind::file, 0644, "half", true},
      {"Contents/Resources/bad\xFFname", ItemKind::file, 0644, "not UTF-8", false},
      {"Contents/Resources/caf\xC3\xA9", ItemKind::file, 0644, "coffee", true},
      {"Contents/Resources/current", ItemKind::link, 0777, "sub dir"},
      {"Contents/Resources/dangling", ItemKind::link, 0777, "../no such%thing"},
      {"Contents/Resources/empty", ItemKind::file, 0644, {}, true},
      {"Contents/Resources/large.bin", ItemKind::file, 0644, repeated("0123456789abcdef", 200000),
       false},
      {"Contents/Resources/long link", ItemKind::link, 0777, repeated("\t\xE2\x80\xAE", 300)},
      {"Contents/Resources/sub dir", ItemKind::folder, 0755, {}},
      {"Contents/Resources/sub dir/a", ItemKind::file, 0644, "a", false},
      {"Contents/Resources/\xE2\x80\xAEtxt.exe", ItemKind::file, 0644, "bidi", true},
      {"Contents/Resources-c", ItemKind::folder, 0755, {}},
      {"Contents/Resources-c/z", ItemKind::file, 0644, "z", true},
      {"Contents/_CodeSignature.old", ItemKind::folder, 0755, {}},
      {"Contents/_CodeSignature.old/CodeResources", ItemKind::file, 0644, "old", true},
  };
  // Deeper than the walk keeps folders open, one of them with the longest name there is.
  std::string deep = "Contents/deep";
  made.push_back({deep, ItemKind::folder, 0755, {}});
  for (int level = 0; level < 18; ++level) {
    deep += "/" + (level == 16 ? repeated("\xC3\xA9 ", 255) : "level " + std::to_string(level));
    made.push_back({deep, ItemKind::folder, level == 9 ? 0711u : 0755u, {}});
  }
  made.push_back({deep + "/bottom", ItemKind::file, 0644, "bottom", true});
  return made;
}

void makeBundle(const fs::path& at) {
  if (::mkdir(at.c_str(), 0755) != 0) std::abort();
  g_bundle = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g_bundle < 0) std::abort();
  const int top = g_bundle;
  for (const Made& item : g_made) {
    const char* path = item.path.c_str();
    switch (item.kind) {
      case ItemKind::folder:
        if (::mkdirat(top, path, 0700) != 0) std::abort();
        break;
      case ItemKind::file: {
        const ScopedFd file(::openat(top, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!file.valid() || platform::posix::writeAll(file.get(), item.data) != 0) std::abort();
        break;
      }
      case ItemKind::link:
        if (::symlinkat(item.data.c_str(), top, path) != 0) std::abort();
        break;
    }
  }
  // Modes last, deepest first, so that a folder closed to others is filled before it closes.
  for (auto it = g_made.rbegin(); it != g_made.rend(); ++it) {
    if (it->kind != ItemKind::link && ::fchmodat(top, it->path.c_str(), it->mode, 0) != 0) {
      std::abort();
    }
  }
  // The signature's own folder is no item, whatever it holds.
  if (::mkdirat(top, "Contents/_CodeSignature", 0755) != 0) std::abort();
  const ScopedFd signature(::openat(top, "Contents/_CodeSignature/CodeResources",
                                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!signature.valid()) std::abort();
}

SignedItem truthOf(const Made& made) {
  SignedItem item;
  item.path = made.path;
  item.kind = made.kind;
  item.mode = made.mode;
  if (made.kind == ItemKind::file) {
    item.size = made.data.size();
    item.digest = sha256(made.data);
  } else if (made.kind == ItemKind::link) {
    item.target = made.data;
  }
  return item;
}

/// What the copy that wrote the bundle's copied files took of them, which the check is given.
platform::CopiedDigests::Record& copies() {
  static platform::CopiedDigests digests;
  return digests.record();
}

/// Remembers the digests of the files a copy would have written, as the copy does.
void rememberCopies() {
  copies().clear();
  for (const Made& made : g_made) {
    if (!made.copied) continue;
    struct stat st {};
    if (::fstatat(g_bundle, made.path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) std::abort();
    copies().remember(st, sha256(made.data));
  }
}

// -- signature files ----------------------------------------------------------------------

std::string headerPart() {
  CodeResources header;
  header.signer = g_key->publicKey();
  header.identifier = "com.example.fuzz";
  return encodeSignedPart(header);
}

/// The item lines of `items`, as the writer spells them.
std::string linesOf(const std::vector<SignedItem>& items) {
  CodeResources resources;
  resources.signer = g_key->publicKey();
  resources.identifier = "com.example.fuzz";
  resources.items = items;
  return encodeSignedPart(resources).substr(headerPart().size());
}

/// A source that gives at most `most` bytes a read.
class ShortReads final : public SignatureSource {
 public:
  ShortReads(const SignatureSource& source, size_t most) : source_(source), most_(most) {}
  uint64_t size() const override { return source_.size(); }
  ssize_t read(uint64_t offset, char* to, size_t count) const override {
    return source_.read(offset, to, std::min(count, most_));
  }

 private:
  const SignatureSource& source_;
  size_t most_;
};

/// An open file holding `bytes`, for the reader's pread path.
class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("CodeResources", MFD_CLOEXEC)) {
    if (!fd_.valid()) std::abort();
  }
  void hold(std::string_view bytes) {
    if (::ftruncate(fd_.get(), 0) != 0) std::abort();
    if (::pwrite(fd_.get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
      std::abort();
    }
    size_ = bytes.size();
  }
  void change(uint64_t at, char byte) {
    if (::pwrite(fd_.get(), &byte, 1, static_cast<off_t>(at)) != 1) std::abort();
  }
  FileSignatureSource source() const { return FileSignatureSource(fd_.get(), size_); }

 private:
  ScopedFd fd_;
  uint64_t size_ = 0;
};

MemoryFile* g_file = nullptr;

// -- what the check should say ------------------------------------------------------------

struct Verdict {
  bool accepted = true;
  std::error_code code;
  std::string what;
  std::string failedItem;
  bool operator==(const Verdict&) const = default;
};

std::string describe(const Verdict& v) {
  if (v.accepted) return "accepted";
  return v.code.message() + ": " + platform::text::escaped(v.what, platform::text::Escape::kName);
}

Verdict refusal(const Error& error, std::string failedItem = {}) {
  return {false, error.code(), error.what(), std::move(failedItem)};
}

const char* kindName(ItemKind kind) {
  switch (kind) {
    case ItemKind::folder: return "a folder";
    case ItemKind::file: return "a file";
    case ItemKind::link: return "a link";
  }
  return "?";
}

std::string modeText(uint32_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

Verdict differenceAt(const std::string& path, SignatureErrc code, const std::string& details) {
  return {false, code, platform::quoteName(path) + details, path};
}

/// The verdict on a bundle that is `have` for a signature that lists `listed`: the first path
/// in byte order where they differ, and how.
Verdict firstDifference(const std::vector<SignedItem>& listed,
                        const std::vector<SignedItem>& have) {
  size_t i = 0, j = 0;
  for (;; ++i, ++j) {
    if (i == listed.size() && j == have.size()) return {};
    if (j == have.size() || (i < listed.size() && listed[i].path < have[j].path)) {
      return differenceAt(listed[i].path, SignatureErrc::item_missing, "");
    }
    if (i == listed.size() || have[j].path < listed[i].path) {
      return differenceAt(have[j].path, SignatureErrc::item_not_covered, "");
    }
    const SignedItem& want = listed[i];
    const SignedItem& is = have[j];
    if (want.kind != is.kind) {
      return differenceAt(
          is.path, SignatureErrc::kind_changed,
          std::string(" (now ") + kindName(is.kind) + ", signed " + kindName(want.kind) + ")");
    }
    if (want.mode != is.mode) {
      return differenceAt(is.path, SignatureErrc::mode_changed,
                          " (now " + modeText(is.mode) + ", signed " + modeText(want.mode) + ")");
    }
    if (is.kind == ItemKind::file && (want.size != is.size || want.digest != is.digest)) {
      return differenceAt(is.path, SignatureErrc::file_differs, "");
    }
    if (is.kind == ItemKind::link && want.target != is.target) {
      return differenceAt(is.path, SignatureErrc::link_retargeted,
                          " (now to " + platform::quoteName(is.target) + ", signed " +
                              platform::quoteName(want.target) + ")");
    }
  }
}

/// What the check must say of the signature file `file` over a bundle that is `have`.
Verdict expectedVerdict(std::string_view file, const std::vector<SignedItem>& have) {
  const auto parsed = parseCodeResources(file);
  if (!parsed) return refusal(parsed.error());
  return firstDifference(parsed.value().items, have);
}

// -- the check as it runs -----------------------------------------------------------------

enum class Reading { unchecked, checked };

/// Reads `source` and compares the bundle with what it lists, on `workers` workers; with the
/// checked reader, `afterCheck` runs once the signature has been checked.
template <class AfterCheck>
Verdict runCheck(const SignatureSource& source, Reading reading, unsigned workers,
                 AfterCheck afterCheck) {
  CodeResourcesReader reader(source, reading == Reading::checked
                                         ? CodeResourcesReader::Trust::checked
                                         : CodeResourcesReader::Trust::unchecked);
  if (auto opened = reader.open(); !opened) return refusal(opened.error());
  if (reading == Reading::checked) {
    auto checked = reader.checkSignature();
    expect(checked.ok(), "a file signed afresh passes its signature check");
    afterCheck();
  }
  const BundleWalkResult walk = compareBundle(g_bundle, reader, workers, &copies());
  if (walk.verdict) return {};
  return refusal(walk.verdict.error(), walk.failedItem);
}

Verdict runCheck(const SignatureSource& source, Reading reading, unsigned workers) {
  return runCheck(source, reading, workers, [] {});
}

void expectVerdict(const Verdict& got, const Verdict& want, const char* what) {
  if (got == want) return;
  (void)std::fprintf(stderr, "expected: %s\n     got: %s\n", describe(want).c_str(),
                     describe(got).c_str());
  expect(false, what);
}

enum Control : uint8_t {
  kShortReads = 7,             // bits 0-2: how short the short reads are
  kChangeFile = 1u << 3,       // change a copied file of the bundle after the copy
  kChangeSignature = 1u << 4,  // change the signature file after its check
  kWhich = 7u << 5,            // bits 5-7: the workers of the checked reading, and which
                               // copied file changes
};

constexpr size_t kShortestReads[8] = {1, 2, 3, 7, 64, 4095, 65535, 65537};

/// Checks everything promised of the lines `lines` under `control`; the verdict against what is
/// expected only, unless `everyReading`.
void checkListing(uint8_t control, std::string_view lines, bool everyReading = true) {
  const std::string signedPart = headerPart() + std::string(lines);
  const std::string file = signedPart + signatureLine(2, signedPart, *g_key);
  const MemorySignatureSource memory(file);

  // The bundle as it is, or with one copied file changed since its copy.
  std::vector<SignedItem> have = g_truth;
  const Made* changed = nullptr;
  if (control & kChangeFile) {
    std::vector<const Made*> copied;
    for (const Made& made : g_made) {
      if (made.copied && !made.data.empty()) copied.push_back(&made);
    }
    changed = copied[(control >> 5) % copied.size()];
    const ScopedFd fd(::openat(g_bundle, changed->path.c_str(), O_WRONLY | O_CLOEXEC));
    const char other = static_cast<char>(changed->data[0] ^ 1);
    if (!fd.valid() || ::pwrite(fd.get(), &other, 1, 0) != 1) std::abort();
    for (SignedItem& item : have) {
      if (item.path == changed->path) {
        std::string now = changed->data;
        now[0] = other;
        item.digest = sha256(now);
      }
    }
  }

  const Verdict want = expectedVerdict(file, have);
  const Verdict first = runCheck(memory, Reading::unchecked, 1);
  expectVerdict(first, want, "the verdict is the one expected of the listing and the bundle");
  g_file->hold(file);
  if (everyReading) {
    const ShortReads shortReads(memory, kShortestReads[control & kShortReads]);
    expectVerdict(runCheck(shortReads, Reading::unchecked, 1), first,
                  "short reads give the same verdict");
    const unsigned workers = 2 + (control >> 5) % 4;
    expectVerdict(runCheck(g_file->source(), Reading::checked, workers), first,
                  "the checked reader over an open file, on any workers, gives the same verdict");
  }
  if (changed) {
    expect(!first.accepted, "a file changed after its copy is never accepted");
    const ScopedFd fd(::openat(g_bundle, changed->path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid() || ::pwrite(fd.get(), changed->data.data(), 1, 0) != 1) std::abort();
    rememberCopies();
  }

  // The items' bytes changed between the signature's check and their reading.
  const size_t items = headerPart().size();
  if ((control & kChangeSignature) && signedPart.size() > items) {
    const uint64_t at =
        items + (std::hash<std::string_view>()(lines) % (signedPart.size() - items));
    bool changedSignature = false;
    const Verdict got = runCheck(g_file->source(), Reading::checked, 2, [&] {
      g_file->change(at, static_cast<char>(file[at] ^ 0x20));
      changedSignature = true;
    });
    // A file that does not even open is refused before its check.
    const Verdict changedFile = changedSignature
                                    ? refusal(Error(SignatureErrc::garbled_signature,
                                                    platform::quoteName(kCodeResourcesPath) +
                                                        " (changed while it was read)"))
                                    : first;
    expectVerdict(got, changedFile, "a signature file changed after its check is refused as such");
  }
}

/// Every edit of one field of one item of the correct listing, every item dropped, and items
/// added: each is checked once at start.
void checkEveryEdit() {
  const auto check = [](std::string label, const std::vector<SignedItem>& items, uint8_t control) {
    g_context = std::move(label);
    checkListing(control, linesOf(items), false);
  };
  check("the correct listing", g_truth, 0);
  check("the correct listing, its signature file changed after its check", g_truth,
        kChangeSignature);
  for (size_t k = 0; k < g_made.size(); ++k) {
    if (g_made[k].copied && !g_made[k].data.empty()) {
      size_t index = 0;
      for (size_t i = 0; i < k; ++i) index += g_made[i].copied && !g_made[i].data.empty();
      expect(index <= kWhich >> 5, "the control byte can name every copied file");
      check("the correct listing, " + g_made[k].path + " changed after its copy", g_truth,
            static_cast<uint8_t>(kChangeFile | index << 5));
    }
  }
  for (size_t k = 0; k < g_truth.size(); ++k) {
    const SignedItem& item = g_truth[k];
    const std::string name = platform::quoteName(item.path);
    auto edited = g_truth;
    edited.erase(edited.begin() + static_cast<ptrdiff_t>(k));
    check(name + " dropped", edited, 0);

    edited = g_truth;
    SignedItem added;
    added.path = item.path + "\x01";  // right after it, in the same folder
    added.kind = ItemKind::file;
    added.mode = 0644;
    edited.insert(edited.begin() + static_cast<ptrdiff_t>(k) + 1, added);
    check(name + "\\x01 added", edited, 0);

    for (const ItemKind kind : {ItemKind::folder, ItemKind::file, ItemKind::link}) {
      if (kind == item.kind) continue;
      edited = g_truth;
      edited[k].kind = kind;
      edited[k].size = 0;
      edited[k].digest = {};
      edited[k].target = kind == ItemKind::link ? "x" : "";
      check(name + " as " + kindName(kind), edited, 0);
    }
    for (const uint32_t bit : {01u, 0100u, 04000u}) {
      edited = g_truth;
      edited[k].mode ^= bit;
      check(name + " of mode " + modeText(edited[k].mode), edited, 0);
    }
    if (item.kind == ItemKind::file) {
      edited = g_truth;
      edited[k].size += 1;
      check(name + " one byte longer", edited, 0);
      edited = g_truth;
      edited[k].digest[31] ^= 1;
      check(name + " of another digest", edited, 0);
    }
    if (item.kind == ItemKind::link) {
      edited = g_truth;
      edited[k].target += "x";
      check(name + " to another target", edited, 0);
    }
  }
  g_context.clear();
}

/// Writes the seeds of fuzz/corpus/bundle_check into `folder`: they follow from the bundle.
void writeSeeds(const fs::path& folder) {
  const auto write = [&](const char* name, uint8_t control, const std::string& lines) {
    const std::string bytes = static_cast<char>(control) + lines;
    const ScopedFd fd(
        ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid() || platform::posix::writeAll(fd.get(), bytes) != 0) std::abort();
  };
  write("correct-listing", 0, g_truthLines);
  write("changed-after-check", kChangeFile | kChangeSignature | 3u << 5, g_truthLines);
  auto dropped = g_truth;
  dropped.erase(dropped.begin() + 3);
  write("one-dropped-in-short-reads", 1, linesOf(dropped));
  // A line longer than the reader's buffer, in the middle of the listing.
  std::string longLine = g_truthLines;
  const size_t middle = longLine.find("\nfile 0644 Contents/Resources/empty") + 1;
  longLine.insert(middle, "file 0644 Contents/Resources/" + std::string(70000, 'a') + " 1 " +
                              std::string(64, '0') + "\n");
  write("line-of-70000-bytes", 0, longLine);
}

// -- the mutator --------------------------------------------------------------------------

/// Edits the items of a listing the reader takes: one dropped, added or with one field changed,
/// or put back as the bundle has it.
void editItems(std::vector<SignedItem>& items, std::minstd_rand& random) {
  const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  const SignedItem& model = g_truth[pick(g_truth.size())];
  switch (pick(items.empty() ? 2 : 9)) {
    case 0: items = g_truth; return;
    case 1: {  // a new item beside one of the bundle's
      SignedItem added = model;
      static constexpr char kAfter[] = {'\x01', '-', '.', '0', '~', '\xFF'};
      added.path += kAfter[pick(sizeof kAfter)];
      if (pick(2) == 0) added.kind = static_cast<ItemKind>(pick(3));
      if (added.kind == ItemKind::link && added.target.empty()) added.target = "x";
      if (added.kind != ItemKind::link) added.target.clear();
      items.push_back(added);
      break;
    }
    case 2: items.erase(items.begin() + static_cast<ptrdiff_t>(pick(items.size()))); return;
    default: {
      SignedItem& item = items[pick(items.size())];
      switch (pick(7)) {
        case 0:
          item.kind = static_cast<ItemKind>(pick(3));
          item.target = item.kind == ItemKind::link ? model.target + "x" : "";
          if (item.kind != ItemKind::file) item.size = 0, item.digest = {};
          break;
        case 1: item.mode ^= 1u << pick(12); break;
        case 2: item.mode = model.mode; break;
        case 3: item.size = pick(4) == 0 ? model.size : item.size + pick(3) - 1; break;
        case 4:
          if (pick(2) == 0) {
            item.digest = model.digest;
          } else {
            item.digest[pick(32)] ^= static_cast<uint8_t>(1u << pick(8));
          }
          break;
        case 5:
          if (item.kind == ItemKind::link) item.target = pick(2) ? model.target : item.target + "/";
          break;
        case 6:  // back to what the bundle has there, when it has that path
          for (const SignedItem& truth : g_truth) {
            if (truth.path == item.path) item = truth;
          }
          break;
      }
      break;
    }
  }
  std::sort(items.begin(), items.end(),
            [](const SignedItem& a, const SignedItem& b) { return a.path < b.path; });
  items.erase(
      std::unique(items.begin(), items.end(),
                  [](const SignedItem& a, const SignedItem& b) { return a.path == b.path; }),
      items.end());
}

/// Edits the lines of a listing the reader does not take: one dropped, repeated, swapped with
/// the next, or one field of one line taken from a correct line.
void editLines(std::string& text, std::minstd_rand& random) {
  const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::vector<std::string> truth;
  for (size_t at = 0; at < g_truthLines.size();) {
    const size_t end = g_truthLines.find('\n', at);
    truth.push_back(g_truthLines.substr(at, end - at));
    at = end + 1;
  }
  const std::string& model = truth[pick(truth.size())];
  if (lines.empty()) lines.push_back(model);
  const size_t k = pick(lines.size());
  switch (pick(5)) {
    case 0: lines.erase(lines.begin() + static_cast<ptrdiff_t>(k)); break;
    case 1: lines.insert(lines.begin() + static_cast<ptrdiff_t>(k), lines[k]); break;
    case 2: lines.insert(lines.begin() + static_cast<ptrdiff_t>(k), model); break;
    case 3:
      if (k + 1 < lines.size()) std::swap(lines[k], lines[k + 1]);
      break;
    case 4: {
      const auto split = [](const std::string& line) {
        std::vector<std::string> out;
        for (size_t at = 0;;) {
          const size_t space = line.find(' ', at);
          out.push_back(line.substr(at, space == std::string::npos ? space : space - at));
          if (space == std::string::npos) return out;
          at = space + 1;
        }
      };
      std::vector<std::string> fields = split(lines[k]);
      const std::vector<std::string> from = split(model);
      const size_t f = pick(std::min(fields.size(), from.size()));
      fields[f] = from[f];
      lines[k].clear();
      for (size_t i = 0; i < fields.size(); ++i) lines[k] += (i ? " " : "") + fields[i];
      break;
    }
  }
  text.clear();
  for (const std::string& line : lines) text += line + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static const SigningKey key = std::move(SigningKey::generate().value());
  g_key = &key;
  static MemoryFile file;
  g_file = &file;
  g_made = bundleContents();
  std::sort(g_made.begin(), g_made.end(),
            [](const Made& a, const Made& b) { return a.path < b.path; });
  makeBundle(fuzz::makeWorkFolder("fuzz-bundle-check") / "App.app");
  for (const Made& made : g_made) g_truth.push_back(truthOf(made));
  g_truthLines = linesOf(g_truth);
  (void)std::fprintf(stderr, "the bundle: %zu items, listed in %zu bytes\n", g_truth.size(),
                     g_truthLines.size());
  rememberCopies();
  if (const char* seeds = std::getenv("FUZZ_WRITE_SEEDS")) {
    writeSeeds(seeds);
    std::exit(0);
  }
  // The walk of the bundle lists it as it was made, so that the expectations are right.
  const BundleWalkResult listed = listBundle(g_bundle, 2);
  expect(listed.verdict.ok() && listed.items == g_truth, "the bundle lists as it was made");
  checkEveryEdit();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  checkListing(data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned seed) {
  std::minstd_rand random(seed);
  if (size == 0 || random() % 16 == 0) {
    // Back to the correct listing under a new control byte.
    if (g_truthLines.size() + 1 > maxSize) return LLVMFuzzerMutate(data, size, maxSize);
    data[0] = static_cast<uint8_t>(random());
    std::copy(g_truthLines.begin(), g_truthLines.end(), data + 1);
    return g_truthLines.size() + 1;
  }
  const unsigned choice = random() % 8;
  if (choice == 0) {
    data[0] = static_cast<uint8_t>(random());
    return size;
  }
  if (choice >= 5) return LLVMFuzzerMutate(data, size, maxSize);
  std::string lines(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string file = headerPart() + lines + signatureLine(2, headerPart() + lines, *g_key);
  if (auto parsed = parseCodeResources(file)) {
    editItems(parsed.value().items, random);
    lines = linesOf(parsed.value().items);
  } else {
    editLines(lines, random);
  }
  if (lines.size() + 1 > maxSize) return LLVMFuzzerMutate(data, size, maxSize);
  std::copy(lines.begin(), lines.end(), data + 1);
  return lines.size() + 1;
}
