// The code signature service as the updater calls it: whether a bundle is signed, its
// designated requirement, and checks against a requirement, on bundles signed in the test.
#include "platform/code_signature.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "files.h"
#include "platform/linux/code_signing_linux.h"
#include "platform/linux/tree_copy_linux.h"
#include "sample_bundle.h"
#include "temp_dir.h"

namespace codesign_test {
namespace {

using platform::CodeRequirement;
using platform::SignatureErrc;
using platform::linux_host::SigningKey;

// Paths here are host paths; a system root from the caller's environment must not remap them.
const bool kWithoutSystemRoot = (::unsetenv("UPDATER_SYSROOT"), true);

SigningKey newKey() {
  auto key = SigningKey::generate();
  if (!key) throw std::runtime_error(key.error().localizedDescription());
  return std::move(key.value());
}

class CodeSignatureService : public ::testing::Test {
 public:
  void SetUp() override { makeBundle(bundle()); }

  std::string bundle() const { return (tmp_.path() / "App.app").string(); }

  void sign(const std::string& path, const SigningKey& key) {
    const auto signed_ = platform::linux_host::signBundle(key, path);
    ASSERT_TRUE(signed_) << signed_.error().localizedDescription();
  }

  CodeRequirement requirementOf(const std::string& path) {
    const auto requirement = platform::designatedRequirement(path);
    EXPECT_TRUE(requirement) << requirement.error().localizedDescription();
    return requirement ? requirement.value() : CodeRequirement{};
  }

 protected:
  testsupport::TempDir tmp_{fs::temp_directory_path(), "code-signature-test"};
  const SigningKey vendor_ = newKey();
};

/// Expects `result` to have failed with `code` and the one-line text `text`.
void expectFailure(const platform::Result<>& result, SignatureErrc code, const std::string& text) {
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), code) << result.error().localizedDescription();
  EXPECT_EQ(result.error().localizedDescription(), text);
}

TEST_F(CodeSignatureService, TellsASignedBundleByItsSignatureFolder) {
  EXPECT_FALSE(platform::hasCodeSignature(bundle()));
  sign(bundle(), vendor_);
  EXPECT_TRUE(platform::hasCodeSignature(bundle()));
  EXPECT_TRUE(platform::hasCodeSignature(bundle() + "/"));

  // A link where the folder belongs does not count, nor does a file.
  const fs::path folder = fs::path(bundle()) / "Contents/_CodeSignature";
  fs::rename(folder, tmp_.path() / "saved");
  fs::create_symlink(tmp_.path() / "saved", folder);
  EXPECT_FALSE(platform::hasCodeSignature(bundle()));
  fs::remove(folder);
  testsupport::writeFile(folder, "a file\n");
  EXPECT_FALSE(platform::hasCodeSignature(bundle()));
  // Nor does a signed bundle reached through a link.
  fs::create_symlink(tmp_.path() / "saved", tmp_.path() / "Link.app");
  EXPECT_FALSE(platform::hasCodeSignature((tmp_.path() / "Link.app").string()));
  EXPECT_FALSE(platform::hasCodeSignature((tmp_.path() / "Missing.app").string()));
}

TEST_F(CodeSignatureService, ReadsTheDesignatedRequirementFromTheSignature) {
  sign(bundle(), vendor_);
  const CodeRequirement requirement = requirementOf(bundle());
  EXPECT_EQ(requirement.identifier, "com.example.app");
  EXPECT_EQ(requirement.signer, platform::linux_host::signerName(vendor_.publicKey()));

  // The signed identifier, not whatever Info.plist says now.
  testsupport::writeFile(fs::path(bundle()) / "Contents/Info.plist", infoPlist("com.example.new"));
  EXPECT_EQ(requirementOf(bundle()).identifier, "com.example.app");

  // A bundle without an identifier is signed with an empty one.
  testsupport::writeFile(fs::path(bundle()) / "Contents/Info.plist", infoPlist(""));
  sign(bundle(), vendor_);
  EXPECT_EQ(requirementOf(bundle()).identifier, "");
  EXPECT_TRUE(platform::verifyCodeSignature(bundle(), requirementOf(bundle())));
}

TEST_F(CodeSignatureService, AnUnreadableSignatureHasNoRequirement) {
  const auto unsigned_ = platform::designatedRequirement(bundle());
  ASSERT_FALSE(unsigned_);
  EXPECT_EQ(unsigned_.error().code(), SignatureErrc::not_signed);

  sign(bundle(), vendor_);
  const fs::path file = fs::path(bundle()) / "Contents/_CodeSignature/CodeResources";
  std::string bytes = *testsupport::readFile(file);
  bytes[bytes.find("identifier com.example.app") + 11] = 'C';
  testsupport::writeFile(file, bytes);
  const auto forged = platform::designatedRequirement(bundle());
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().code(), SignatureErrc::garbled_signature);

  fs::remove(file);
  const auto removed = platform::designatedRequirement(bundle());
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code(), SignatureErrc::unreadable_signature);
}

TEST_F(CodeSignatureService, ANewVersionMustComeFromTheSameSignerWithTheSameIdentifier) {
  sign(bundle(), vendor_);
  const CodeRequirement installed = requirementOf(bundle());
  const std::string vendorName = platform::linux_host::signerName(vendor_.publicKey());

  // What the updater checks: a copy of the new version, staged beside the installed one.
  const std::string update = (tmp_.path() / "Update.app").string();
  makeBundle(update);
  testsupport::writeFile(fs::path(update) / "Contents/Resources/a.txt", "version 2\n");
  sign(update, vendor_);
  const std::string staged = (tmp_.path() / ".App.app.updating").string();
  ASSERT_TRUE(platform::linux_host::copyTree(update, staged));
  EXPECT_TRUE(platform::verifyCodeSignature(staged, installed));

  const SigningKey stranger = newKey();
  const std::string strangerName = platform::linux_host::signerName(stranger.publicKey());
  sign(update, stranger);
  EXPECT_TRUE(platform::verifyCodeSignature(update));  // valid, just not the vendor's
  expectFailure(
      platform::verifyCodeSignature(update, installed), SignatureErrc::other_signer,
      "signer " + strangerName + " (required " + vendorName + "): signed by another signer");

  testsupport::writeFile(fs::path(update) / "Contents/Info.plist", infoPlist("com.example.other"));
  sign(update, vendor_);
  expectFailure(platform::verifyCodeSignature(update, installed), SignatureErrc::other_identifier,
                "identifier \"com.example.other\" (required \"com.example.app\"): signed with "
                "another identifier");

  fs::remove_all(fs::path(update) / "Contents/_CodeSignature");
  expectFailure(platform::verifyCodeSignature(update, installed), SignatureErrc::not_signed,
                "\"" + update + "\": not signed (no Contents/_CodeSignature folder)");
}

TEST_F(CodeSignatureService, ATamperedBundleFailsWithTheItemAndTheReason) {
  sign(bundle(), vendor_);
  const CodeRequirement installed = requirementOf(bundle());
  flipByte(fs::path(bundle()) / "Contents/MacOS/App", 3);
  expectFailure(platform::verifyCodeSignature(bundle(), installed), SignatureErrc::file_differs,
                "\"Contents/MacOS/App\": file differs from the signature");
  // A stranger's requirement is refused before the bundle's items are read.
  CodeRequirement stranger = installed;
  stranger.signer = std::string(64, '0');
  const auto other = platform::verifyCodeSignature(bundle(), stranger);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code(), SignatureErrc::other_signer);
}

}  // namespace
}  // namespace codesign_test
