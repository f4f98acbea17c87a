// The signature file's reader and writer: what is written reads back the same, byte for byte,
// and every malformed file is refused as garbled with the place and the reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/code_signature.h"
#include "platform/linux/code_resources_linux.h"

namespace codesign_test {
namespace {

using namespace platform::linux_host;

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

/// Items with names that need escaping, sorted.
CodeResources sampleResources() {
  CodeResources r;
  r.identifier = "com.example.app 100% \xc3\xa9\n";
  r.items = {
      item("Contents", ItemKind::folder, 0755),
      item("Contents/Info.plist", ItemKind::file, 0644),
      item("Contents/MacOS", ItemKind::folder, 0755),
      item("Contents/MacOS/App", ItemKind::file, 04755),
      item("Contents/Resources", ItemKind::folder, 0700),
      item("Contents/Resources/50% off", ItemKind::file, 0600),
      item("Contents/Resources/current", ItemKind::link, 0777, "../Resources/sub dir"),
      item("Contents/Resources/line\nbreak \xff", ItemKind::file, 0644),
      item("Contents/Resources/sub dir", ItemKind::folder, 0755),
      item("Top", ItemKind::link, 0777, "/an absolute%20target"),
  };
  return r;
}

TEST(CodeResources, WhatIsWrittenReadsBackByteForByte) {
  const SigningKey key = newKey();
  const CodeResources written = sampleResources();
  const std::string bytes = signCodeResources(written, key);

  const auto read = readCodeResources(bytes);
  ASSERT_TRUE(read) << read.error().localizedDescription();
  EXPECT_EQ(read.value().signer, key.publicKey());
  EXPECT_EQ(read.value().identifier, written.identifier);
  EXPECT_EQ(read.value().items, written.items);
  EXPECT_EQ(read.value().signedSize, bytes.rfind("signature "));
  EXPECT_EQ(encodeSignedPart(read.value()), bytes.substr(0, read.value().signedSize));
  // Nothing but printable ASCII and line ends, whatever the names hold.
  for (const char c : bytes) {
    EXPECT_TRUE((c >= 0x21 && c < 0x7f) || c == ' ' || c == '\n') << int(c);
  }
  EXPECT_NE(bytes.find("file 0600 Contents/Resources/50%25%20off 26 "), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("\nidentifier com.example.app%20100%25%20%C3%A9%0A\n"), std::string::npos);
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
            "\"Contents/_CodeSignature/CodeResources\" (its signature does not match its "
            "contents): code signature garbled");
}

TEST(CodeResources, MalformedFilesAreRefusedWithThePlaceAndTheReason) {
  const std::string head =
      "code-signature 1\nsigner " + std::string(64, 'a') + "\nidentifier com.example\n";
  const std::string tail = "signature " + std::string(128, '0') + "\n";
  const std::string digest = std::string(64, 'b');
  struct Case {
    std::string bytes;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"", "(empty)"},
      {"code-signature 1", "(line 1: cut short)"},
      {"code-signature 2\n", "(line 1: not a code signature file)"},
      {"code-signature 1\nsigner " + std::string(64, 'A') + "\n", "(line 2: no signer)"},
      {"code-signature 1\nsigner " + std::string(62, 'a') + "\n", "(line 2: no signer)"},
      {"code-signature 1\nsigner " + std::string(64, 'a') + "\nidentifier a b\n",
       "(line 3: no identifier)"},
      {"code-signature 1\nsigner " + std::string(64, 'a') + "\nidentifier %41\n",
       "(line 3: a malformed identifier)"},
      {head, "(line 4: cut short before its signature)"},
      {head + "folder 0755 Contents\n", "(line 5: cut short before its signature)"},
      {head + tail + "\n", "(line 4: bytes after the signature)"},
      {head + "signature " + std::string(127, '0') + "\n", "(line 4: a malformed signature)"},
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
      {head + "folder 0755 Contents\nfolder 0755 Contents/_CodeSignature\n" + tail,
       "(line 5: the signature's own folder as an item)"},
      {head + "folder 0755 Contents\nfile 0644 Contents/_CodeSignature/CodeResources 1 " + digest +
           "\n" + tail,
       "(line 5: the signature's own folder as an item)"},
      {head + "folder 0755 b\nfolder 0755 a\n" + tail, "(line 5: items out of order)"},
      {head + "folder 0755 a\nfile 0644 a 1 " + digest + "\n" + tail, "(line 5: an item twice)"},
      {head + "file 0644 a/b 1 " + digest + "\n" + tail, "(line 4: an item outside any folder)"},
      {head + "file 0644 a 1 " + digest + "\nfile 0644 a/b 1 " + digest + "\n" + tail,
       "(line 5: an item outside any folder)"},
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
              "\"Contents/_CodeSignature/CodeResources\" " + c.reason + ": code signature garbled");
  }
  // The same lines, well-formed, are taken: the cases above fail for their reason alone.
  const auto good = parseCodeResources(head + "folder 0755 a\nfile 0644 a/b 1 " + digest +
                                       "\nlink 0777 a/c %25\n" + tail);
  ASSERT_TRUE(good) << good.error().localizedDescription();
  EXPECT_EQ(good.value().items.size(), 3u);
  EXPECT_EQ(good.value().items[2].target, "%");
}

}  // namespace
}  // namespace codesign_test
