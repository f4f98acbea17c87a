// The signature file's reader and writer: what is written reads back the same, byte for byte,
// in both versions; every malformed file is refused as garbled with the place and the reason;
// and the streaming reader trusts no byte it has not checked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/code_signature.h"
#include "platform/linux/code_resources_linux.h"

namespace codesign_test {
namespace {

using namespace platform::linux_host;

const std::string kGarbled = "\"Contents/_CodeSignature/CodeResources\" ";

SigningKey newKey() {
  auto key = SigningKey::generate();
  if (!key) throw std::runtime_error(key.error().localizedDescription());
  return std::move(key.value());
}

SignedItem item(std::string path, ItemKind kind, uint32_t mode, std::string target = {}) {
  SignedItem out;
  out.path = std::move(path);
  out.kind = kind;
  out.mode = mode;
  out.target = std::move(target);
  if (kind == ItemKind::file) {
    out.size = out.path.size();
    out.digest = sha256(out.path);
  }
  return out;
}

/// Items with names that need escaping, sorted; "a-c" before "a/b", as bytes sort.
CodeResources sampleResources(int version = kCodeResourcesVersion) {
  CodeResources r;
  r.version = version;
  r.identifier = "com.example.app 100% \xc3\xa9\n";
  r.items = {
      item("Contents", ItemKind::folder, 0755),
      item("Contents/Info.plist", ItemKind::file, 0644),
      item("Contents/MacOS", ItemKind::folder, 0755),
      item("Contents/MacOS/App", ItemKind::file, 04755),
      item("Contents/Resources", ItemKind::folder, 0700),
      item("Contents/Resources-c", ItemKind::file, 0644),
      item("Contents/Resources/50% off", ItemKind::file, 0600),
      item("Contents/Resources/current", ItemKind::link, 0777, "../Resources/sub dir"),
      item("Contents/Resources/line\nbreak \xff", ItemKind::file, 0644),
      item("Contents/Resources/sub dir", ItemKind::folder, 0755),
      item("Contents/Resources/sub dir!", ItemKind::folder, 0755),
      item("Contents/Resources/sub dir!/x", ItemKind::file, 0644),
      item("Contents/Resources/sub dir/y", ItemKind::file, 0644),
      item("Top", ItemKind::link, 0777, "/an absolute%20target"),
  };
  return r;
}

TEST(CodeResources, WhatIsWrittenReadsBackByteForByteInEitherVersion) {
  const SigningKey key = newKey();
  for (const int version : {1, 2}) {
    SCOPED_TRACE(version);
    const CodeResources written = sampleResources(version);
    const std::string bytes = signCodeResources(written, key);
    EXPECT_EQ(bytes.rfind("code-signature " + std::to_string(version) + "\n", 0), 0u);

    const auto read = readCodeResources(bytes);
    ASSERT_TRUE(read) << read.error().localizedDescription();
    EXPECT_EQ(read.value().version, version);
    EXPECT_EQ(read.value().signer, key.publicKey());
    EXPECT_EQ(read.value().identifier, written.identifier);
    EXPECT_EQ(read.value().items, written.items);
    EXPECT_EQ(read.value().signedSize, bytes.rfind("signature "));
    EXPECT_EQ(encodeSignedPart(read.value()), bytes.substr(0, read.value().signedSize));
    // Nothing but printable ASCII and line ends, whatever the names hold.
    for (const char c : bytes) {
      EXPECT_TRUE((c >= 0x21 && c < 0x7f) || c == ' ' || c == '\n') << int(c);
    }
    EXPECT_NE(bytes.find("file 0600 Contents/Resources/50%25%20off 26 "), std::string::npos);
    EXPECT_NE(bytes.find("\nidentifier com.example.app%20100%25%20%C3%A9%0A\n"), std::string::npos);
  }
}

TEST(CodeResources, TheVersionsSignDifferentMessages) {
  const SigningKey key = newKey();
  const std::string one = signCodeResources(sampleResources(1), key);
  const std::string two = signCodeResources(sampleResources(2), key);
  const size_t signedPart = one.rfind("signature ");
  // The signature of one version's bytes is not taken for the other's.
  std::string swapped = two.substr(0, two.rfind("signature ")) + one.substr(signedPart);
  const auto read = readCodeResources(swapped);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().localizedDescription(),
            kGarbled + "(its signature does not match its contents): code signature garbled");
  // Version 2 signs the digest of the signed part, not the bytes.
  EXPECT_EQ(signatureLine(1, one.substr(0, signedPart), key), one.substr(signedPart));
  EXPECT_NE(signatureLine(2, one.substr(0, signedPart), key), one.substr(signedPart));
}

TEST(CodeResources, AnEmptyBundleAndAnEmptyIdentifierAreFine) {
  CodeResources empty;
  const auto read = readCodeResources(signCodeResources(empty, newKey()));
  ASSERT_TRUE(read) << read.error().localizedDescription();
  EXPECT_EQ(read.value().identifier, "");
  EXPECT_TRUE(read.value().items.empty());
}

TEST(CodeResources, ASignatureOverOtherBytesIsRefused) {
  const SigningKey key = newKey();
  const std::string bytes = signCodeResources(sampleResources(), key);
  std::string changed = bytes;
  changed.replace(changed.find("file 0644 Contents/Info.plist"), 9, "file 0664");
  ASSERT_TRUE(parseCodeResources(changed));  // well-formed: only the signature tells
  const auto read = readCodeResources(changed);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code(), platform::SignatureErrc::garbled_signature);
  EXPECT_EQ(read.error().localizedDescription(),
            kGarbled + "(its signature does not match its contents): code signature garbled");
}

TEST(CodeResources, MalformedFilesAreRefusedWithThePlaceAndTheReason) {
  const std::string head =
      "code-signature 2\nsigner " + std::string(64, 'a') + "\nidentifier com.example\n";
  const std::string tail = "signature " + std::string(128, '0') + "\n";
  const std::string digest = std::string(64, 'b');
  struct Case {
    std::string bytes;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"", "(empty)"},
      {"code-signature 1", "(line 1: cut short)"},
      {"code-signature 3\n", "(line 1: not a code signature file)"},
      {"code-signature 2\nsigner " + std::string(64, 'A') + "\n", "(line 2: no signer)"},
      {"code-signature 2\nsigner " + std::string(62, 'a') + "\n", "(line 2: no signer)"},
      {"code-signature 2\nsigner " + std::string(64, 'a') + "\nidentifier a b\n",
       "(line 3: no identifier)"},
      {"code-signature 2\nsigner " + std::string(64, 'a') + "\nidentifier %41\n",
       "(line 3: a malformed identifier)"},
      {"code-signature 2\nsigner " + std::string(64, 'a') + "\nidentifier " +
           std::string(20000, 'i') + "\n" + tail,
       "(line 3: a malformed identifier)"},
      {head, "(no signature line at its end)"},
      {head + "folder 0755 Contents\n", "(no signature line at its end)"},
      {head + tail + "\n", "(no signature line at its end)"},
      {head + tail.substr(0, tail.size() - 1), "(no signature line at its end)"},
      {head + "folder 0755 Contents" + tail, "(no signature line at its end)"},
      {head + "signature " + std::string(127, '0') + "0\n" + tail, "(line 4: an unknown record)"},
      {head + "signature " + std::string(127, '0') + "A\n",
       "(a malformed signature line at its end)"},
      {head + "fifo 0644 Contents\n" + tail, "(line 4: an unknown record)"},
      {head + "folder 0755 Contents extra\n" + tail,
       "(line 4: an item with the wrong number of fields)"},
      {head + "folder  0755 Contents\n" + tail,
       "(line 4: an item with the wrong number of fields)"},
      {head + "folder 755 Contents\n" + tail, "(line 4: an item with a malformed mode)"},
      {head + "folder 0855 Contents\n" + tail, "(line 4: an item with a malformed mode)"},
      {head + "folder 0755 /Contents\n" + tail, "(line 4: a path with an empty component)"},
      {head + "folder 0755 Contents/\n" + tail, "(line 4: a path with an empty component)"},
      {head + "folder 0755 ..\n" + tail, "(line 4: a path with a \".\" or \"..\" component)"},
      {head + "folder 0755 a/./b\n" + tail, "(line 4: a path with a \".\" or \"..\" component)"},
      {head + "folder 0755 a%00b\n" + tail, "(line 4: a path with a NUL byte)"},
      {head + "folder 0755 a%2fb\n" + tail, "(line 4: a malformed path)"},
      {head + "folder 0755 a%2\n" + tail, "(line 4: a malformed path)"},
      {head + "folder 0755 a\tb\n" + tail, "(line 4: a malformed path)"},
      {head + "folder 0755 " + std::string(256, 'n') + "\n" + tail,
       "(line 4: a path component too long)"},
      {head + "folder 0755 " + std::string(70000, 'n') + "\n" + tail, "(line 4: a line too long)"},
      {head + "folder 0755 Contents\nfolder 0755 Contents/_CodeSignature\n" + tail,
       "(line 5: the signature's own folder as an item)"},
      {head + "folder 0755 Contents\nfile 0644 Contents/_CodeSignature/CodeResources 1 " + digest +
           "\n" + tail,
       "(line 5: the signature's own folder as an item)"},
      {head + "folder 0755 b\nfolder 0755 a\n" + tail, "(line 5: items out of order)"},
      {head + "folder 0755 a\nfolder 0755 a/b\nfolder 0755 a-c\n" + tail,
       "(line 6: items out of order)"},
      {head + "folder 0755 a\nfile 0644 a 1 " + digest + "\n" + tail, "(line 5: an item twice)"},
      {head + "file 0644 a/b 1 " + digest + "\n" + tail, "(line 4: an item outside any folder)"},
      {head + "file 0644 a 1 " + digest + "\nfile 0644 a/b 1 " + digest + "\n" + tail,
       "(line 5: an item outside any folder)"},
      // "a/b!" lies in "a/b" by sort order only, not by path: its folder is "a", long gone.
      {head + "folder 0755 a\nfolder 0755 a!\nfolder 0755 a!/b\nfile 0644 a!/b/c 1 " + digest +
           "\nfile 0644 a/x 1 " + digest + "\nfolder 0755 b\nfolder 0755 b/c\nfile 0644 b/c!/d 1 " +
           digest + "\n" + tail,
       "(line 11: an item outside any folder)"},
      {head + "file 0644 a 01 " + digest + "\n" + tail, "(line 4: a file with a malformed size)"},
      {head + "file 0644 a 99999999999999999999 " + digest + "\n" + tail,
       "(line 4: a file with a malformed size)"},
      {head + "file 0644 a 1 " + std::string(64, 'B') + "\n" + tail,
       "(line 4: a file with a malformed digest)"},
      {head + "link 0777 a %00\n" + tail, "(line 4: a link with a malformed target)"},
      {head + "link 0777 a\n" + tail, "(line 4: an item with the wrong number of fields)"},
      {head + std::string(kMaxCodeResourcesSize, 'x'), "(larger than any signature)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 200));
    const auto parsed = parseCodeResources(c.bytes);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().code(), platform::SignatureErrc::garbled_signature);
    EXPECT_EQ(parsed.error().localizedDescription(),
              kGarbled + c.reason + ": code signature garbled");
  }
  // The same lines, well-formed, are taken: the cases above fail for their reason alone.
  const auto good = parseCodeResources(
      head + "folder 0755 a\nfolder 0755 a!\nfolder 0755 a!/b\nfile 0644 a!/b/c 1 " + digest +
      "\nfile 0644 a/b 1 " + digest + "\nlink 0777 a/c %25\nfolder 0755 b\nfolder 0755 b/c\n" +
      "folder 0755 b/c!\nfile 0644 b/c!/d 1 " + digest + "\n" + tail);
  ASSERT_TRUE(good) << good.error().localizedDescription();
  EXPECT_EQ(good.value().items.size(), 10u);
  EXPECT_EQ(good.value().items[5].target, "%");
}

/// A file that changes under the reader: after `reads` reads, `bytes` reads as `later`.
class ChangingSource final : public SignatureSource {
 public:
  ChangingSource(std::string bytes, std::string later, int reads)
      : bytes_(std::move(bytes)), later_(std::move(later)), reads_(reads) {}
  uint64_t size() const override { return bytes_.size(); }
  ssize_t read(uint64_t offset, char* to, size_t count) const override {
    const std::string& now = reads_-- > 0 ? bytes_ : later_;
    return MemorySignatureSource(now).read(offset, to, count);
  }

 private:
  std::string bytes_, later_;
  mutable int reads_;
};

TEST(CodeResourcesReader, TrustsNoByteItHasNotChecked) {
  const SigningKey key = newKey();
  const std::string bytes = signCodeResources(sampleResources(2), key);
  std::string later = bytes;
  later.replace(later.find("file 0644 Contents/Info.plist"), 9, "file 0666");

  // Items are not read before the signature is checked.
  const MemorySignatureSource same(bytes);
  CodeResourcesReader unchecked(same);
  ASSERT_TRUE(unchecked.open());
  SignedItem item;
  const auto early = unchecked.next(item);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().localizedDescription(),
            kGarbled + "(its items read before its signature was checked): code signature garbled");

  // Changed after the check: the items parsed are not those checked, which the end tells.
  // open() reads twice (the header, the signature line); the check reads the rest at once.
  for (const int version : {1, 2}) {
    SCOPED_TRACE(version);
    const std::string signedBytes = signCodeResources(sampleResources(version), key);
    std::string changed = signedBytes;
    changed.replace(changed.find("file 0644 Contents/Info.plist"), 9, "file 0666");
    const ChangingSource source(signedBytes, changed, 3);
    CodeResourcesReader reader(source);
    ASSERT_TRUE(reader.open());
    ASSERT_TRUE(reader.checkSignature());
    platform::Result<bool> more = true;
    while ((more = reader.next(item)) && more.value()) {
    }
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().localizedDescription(),
              kGarbled + "(changed while it was read): code signature garbled");
    // A reader stopped early reads the rest, to the same end.
    const ChangingSource again(signedBytes, changed, 3);
    CodeResourcesReader stopped(again);
    ASSERT_TRUE(stopped.open());
    ASSERT_TRUE(stopped.checkSignature());
    ASSERT_TRUE(stopped.next(item));
    const auto rest = stopped.finish();
    ASSERT_FALSE(rest);
    EXPECT_EQ(rest.error().localizedDescription(),
              kGarbled + "(changed while it was read): code signature garbled");
  }

  // Changed between the header and the check: the signer compared must be the one checked.
  std::string otherSigner = bytes;
  otherSigner.replace(otherSigner.find("signer ") + 7, 64, std::string(64, 'c'));
  const ChangingSource header(otherSigner, bytes, 2);
  CodeResourcesReader reader(header);
  ASSERT_TRUE(reader.open());
  const auto checked = reader.checkSignature();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().localizedDescription(),
            kGarbled + "(changed while it was read): code signature garbled");
}

// A check stops reading items at the bundle's first difference; what it says of a file the
// reader cannot take must not depend on how far it got, so finish() reads the rest as items.
TEST(CodeResourcesReader, StoppedEarlyItRefusesWhatReadingToTheEndRefuses) {
  const SigningKey key = newKey();
  CodeResources sample = sampleResources(2);
  sample.signer = key.publicKey();
  const std::string items = encodeSignedPart(sample);  // 3 lines of header, 14 items
  struct Case {
    const char* name;
    std::string signedPart;  ///< signed as it is
    std::string error;       ///< of reading it to the end, or stopped anywhere
  };
  const Case cases[] = {
      {"an unknown record at the end", items + "nonsense\n",
       kGarbled + "(line 18: an unknown record): code signature garbled"},
      {"an item outside any folder", items + "file 0644 Zone/x 1 " + std::string(64, '0') + "\n",
       kGarbled + "(line 18: an item outside any folder): code signature garbled"},
      {"items out of order", items + "folder 0755 Contents/Resources/sub%20dir\n",
       kGarbled + "(line 18: items out of order): code signature garbled"},
      {"a line longer than the reader's buffer",
       items + "file 0644 Contents/" + std::string(70000, 'a') + " 1 " + std::string(64, '0') +
           "\n",
       kGarbled + "(line 18: a line too long): code signature garbled"},
      {"a whole file", items, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.signedPart + signatureLine(2, c.signedPart, key);
    const auto whole = readCodeResources(bytes);
    EXPECT_EQ(whole ? std::string() : whole.error().localizedDescription(), c.error);
    for (const size_t stop : {0, 1, 13}) {
      SCOPED_TRACE(stop);
      const MemorySignatureSource source(bytes);
      CodeResourcesReader reader(source);
      ASSERT_TRUE(reader.open());
      ASSERT_TRUE(reader.checkSignature());
      SignedItem item;
      for (size_t i = 0; i < stop; ++i) ASSERT_TRUE(reader.next(item));
      const auto rest = reader.finish();
      EXPECT_EQ(rest ? std::string() : rest.error().localizedDescription(), c.error);
    }
  }
}

TEST(CodeResourcesReader, ALargeVersionOneFileIsRefusedAsTooLargeToCheck) {
  const SigningKey key = newKey();
  CodeResources large;
  large.version = 1;
  // Each line some 100 bytes: past 4 MiB in all.
  for (int i = 0; i < 50000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%07d", i);
    large.items.push_back(item(name, ItemKind::file, 0644));
  }
  const std::string bytes = signCodeResources(large, key);
  ASSERT_GT(bytes.size(), kMaxVersion1SignedSize);
  const auto read = readCodeResources(bytes);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code(), platform::SignatureErrc::unreadable_signature);
  EXPECT_EQ(read.error().localizedDescription(),
            kGarbled +
                "(version 1, larger than 4 MiB to check: sign the bundle again): code signature "
                "unreadable");
  // The same items in version 2 are fine.
  large.version = 2;
  EXPECT_TRUE(readCodeResources(signCodeResources(large, key)));
}

}  // namespace
}  // namespace codesign_test
