// The code signature service as the updater calls it: whether a bundle is signed, its
// designated requirement, and checks against a requirement, on bundles signed in the test.
#include "platform/code_signature.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "platform/linux/bundle_walk_linux.h"
#include "platform/linux/code_resources_linux.h"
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

/// One state of a bundle, and what hasCodeSignature says of it: signed or not, or the
/// error it fails with ("cannot tell").
struct Presence {
  std::string name;
  std::function<void(CodeSignatureService&)> prepare;
  std::string path;  ///< relative to the test's folder
  std::optional<bool> isSigned;
  std::string error;
};

TEST_F(CodeSignatureService, SaysUnsignedOnlyWhenTheSignatureFolderIsCertainlyNotThere) {
  const auto folder = [this] { return fs::path(bundle()) / "Contents/_CodeSignature"; };
  const auto signIt = [this](CodeSignatureService& t) { t.sign(bundle(), vendor_); };
  const auto moveFolderAway = [&](CodeSignatureService& t) {
    signIt(t);
    fs::rename(folder(), tmp_.path() / "saved");
  };
  const std::vector<Presence> cases = {
      {"unsigned", [](CodeSignatureService&) {}, "App.app", false, ""},
      {"signed", signIt, "App.app", true, ""},
      {"signed, named with a slash", signIt, "App.app/", true, ""},
      {"no Contents at all",
       [&](CodeSignatureService&) { fs::remove_all(fs::path(bundle()) / "Contents"); }, "App.app",
       false, ""},
      {"a link to a signed bundle",
       [&](CodeSignatureService& t) {
         signIt(t);
         fs::create_symlink("App.app", tmp_.path() / "Link.app");
       },
       "Link.app", true, ""},
      {"a link to an unsigned bundle",
       [&](CodeSignatureService&) { fs::create_symlink(bundle(), tmp_.path() / "Link.app"); },
       "Link.app", false, ""},
      {"_CodeSignature a link to a signature folder",
       [&](CodeSignatureService& t) {
         moveFolderAway(t);
         fs::create_symlink(tmp_.path() / "saved", folder());
       },
       "App.app", std::nullopt,
       "\"Contents/_CodeSignature\" (a link): signature folder is not a plain folder"},
      {"_CodeSignature a file",
       [&](CodeSignatureService& t) {
         moveFolderAway(t);
         testsupport::writeFile(folder(), "a file\n");
       },
       "App.app", std::nullopt,
       "\"Contents/_CodeSignature\" (a file): signature folder is not a plain folder"},
      {"Contents a link to a signed Contents",
       [&](CodeSignatureService& t) {
         signIt(t);
         fs::rename(fs::path(bundle()) / "Contents", tmp_.path() / "saved");
         fs::create_symlink(tmp_.path() / "saved", fs::path(bundle()) / "Contents");
       },
       "App.app", std::nullopt, "\"Contents\" (a link): code signature unreadable"},
      {"Contents a file",
       [&](CodeSignatureService&) {
         fs::remove_all(fs::path(bundle()) / "Contents");
         testsupport::writeFile(fs::path(bundle()) / "Contents", "a file\n");
       },
       "App.app", std::nullopt, "\"Contents\" (a file): code signature unreadable"},
      {"no bundle", [](CodeSignatureService&) {}, "Missing.app", std::nullopt,
       "bundle \"" + (tmp_.path() / "Missing.app").string() + "\": No such file or directory"},
      {"a link that leads nowhere",
       [&](CodeSignatureService&) { fs::create_symlink("Missing.app", tmp_.path() / "Link.app"); },
       "Link.app", std::nullopt,
       "bundle \"" + (tmp_.path() / "Link.app").string() + "\": No such file or directory"},
      {"a file for a bundle",
       [&](CodeSignatureService&) { testsupport::writeFile(tmp_.path() / "File.app", "x"); },
       "File.app", std::nullopt,
       "bundle \"" + (tmp_.path() / "File.app").string() + "\" is not a folder: Not a directory"},
  };
  for (const Presence& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bundle());
    for (const char* other : {"saved", "Link.app", "File.app"}) fs::remove_all(tmp_.path() / other);
    makeBundle(bundle());
    c.prepare(*this);
    const auto found = platform::hasCodeSignature((tmp_.path() / c.path).string());
    if (c.isSigned) {
      ASSERT_TRUE(found) << found.error().localizedDescription();
      EXPECT_EQ(found.value(), *c.isSigned);
    } else {
      ASSERT_FALSE(found) << "said " << found.value();
      EXPECT_EQ(found.error().localizedDescription(), c.error);
    }
  }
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

/// A signature file that is not one is refused as such, even when the walk of the bundle stops
/// at a difference before the line that says so.
TEST_F(CodeSignatureService, AGarbledSignatureIsRefusedWhateverTheBundleHolds) {
  sign(bundle(), vendor_);
  const fs::path file = fs::path(bundle()) / "Contents/_CodeSignature/CodeResources";
  const std::string signedBytes = testsupport::readFile(file).value();
  const std::string part = signedBytes.substr(0, signedBytes.rfind("signature ")) + "nonsense\n";
  const auto line = std::to_string(std::count(part.begin(), part.end(), '\n'));
  testsupport::writeFile(file, part + platform::linux_host::signatureLine(2, part, vendor_), 0644);
  const std::string garbled = "\"Contents/_CodeSignature/CodeResources\" (line " + line +
                              ": an unknown record): code signature garbled";
  expectFailure(platform::verifyCodeSignature(bundle()), SignatureErrc::garbled_signature, garbled);
  // The first file in path order differs, which a worker may find before the walk reaches that
  // line or after; then the walk stops at the first item, far before it.
  flipByte(fs::path(bundle()) / "Contents/Frameworks/Lib.framework/Versions/A/Lib", 3);
  for (int round = 0; round < 3; ++round) {
    expectFailure(platform::verifyCodeSignature(bundle()), SignatureErrc::garbled_signature,
                  garbled);
  }
  fs::permissions(fs::path(bundle()) / "Contents", fs::perms::owner_all);
  expectFailure(platform::verifyCodeSignature(bundle()), SignatureErrc::garbled_signature, garbled);
}

/// What the copy into staging hashed as it wrote stands in for reading the staged file again,
/// but only while that file is as the copy left it: a copy of a tampered file is refused on
/// the digest taken while copying, and a staged file changed afterwards is read again.
TEST_F(CodeSignatureService, TheDigestsTakenWhileCopyingStandOnlyForUnchangedFiles) {
  sign(bundle(), vendor_);
  const CodeRequirement installed = requirementOf(bundle());
  const fs::path executable = "Contents/MacOS/App";
  struct Case {
    std::string name;
    std::function<void(const fs::path& source)> beforeCopy;
    std::function<void(const fs::path& staged)> afterCopy;
    bool verified;
  };
  const auto replaceWithSameSize = [&](const fs::path& staged) {
    std::string bytes = *testsupport::readFile(staged / executable);
    bytes[0] = static_cast<char>(bytes[0] ^ 1);
    testsupport::writeFile(staged / "replacement", bytes);
    fs::permissions(staged / "replacement", fs::status(staged / executable).permissions());
    fs::rename(staged / "replacement", staged / executable);
  };
  const std::vector<Case> cases = {
      {"unchanged", nullptr, nullptr, true},
      {"source tampered before the copy", [&](const fs::path& s) { flipByte(s / executable, 3); },
       nullptr, false},
      {"staged file written in place", nullptr,
       [&](const fs::path& s) { flipByte(s / executable, 3); }, false},
      {"staged file replaced by one of the same size", nullptr, replaceWithSameSize, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = tmp_.path() / "Source.app";
    const fs::path staged = tmp_.path() / ".App.app.staged";
    fs::remove_all(source);
    fs::remove_all(staged);
    fs::copy(bundle(), source, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    if (c.beforeCopy) c.beforeCopy(source);
    platform::CopiedDigests digests;
    ASSERT_TRUE(platform::linux_host::copyTree({AT_FDCWD, source.string()},
                                               {AT_FDCWD, staged.string()}, 2,
                                               {.digests = &digests.record()}));
    if (c.afterCopy) {
      // A file system whose times are coarse moves a change time on only once its clock has.
      struct stat copied {};
      ASSERT_EQ(::stat((staged / executable).c_str(), &copied), 0);
      timespec now{};
      do {
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
      } while (now.tv_sec == copied.st_ctim.tv_sec && now.tv_nsec == copied.st_ctim.tv_nsec);
      c.afterCopy(staged);
    }
    const auto verified = platform::verifyCodeSignature(staged.string(), installed, &digests);
    if (c.verified) {
      EXPECT_TRUE(verified) << verified.error().localizedDescription();
    } else {
      expectFailure(verified, SignatureErrc::file_differs,
                    "\"Contents/MacOS/App\": file differs from the signature");
    }
  }
}

/// One change to a signed installed bundle, and what taking its requirement then says: ""
/// when the requirement is taken.
struct AnchorCase {
  std::string name;
  std::function<void(const fs::path& bundle)> change;
  std::string refusal;
};

/// The installed version's signature stands for its signer only while nobody but the bundle's
/// owner (or root) can change it: otherwise anyone could put their own signature there and
/// have their bundle installed next.
TEST_F(CodeSignatureService, TakesARequirementOnlyFromASignatureOthersCannotChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving items other owners needs root";
  const uid_t nobody = 65534;
  const auto chmod = [](const fs::path& p, mode_t mode) { ASSERT_EQ(::chmod(p.c_str(), mode), 0); };
  const auto chown = [](const fs::path& p, uid_t uid) {
    ASSERT_EQ(::lchown(p.c_str(), uid, -1), 0);
  };
  const auto chownAll = [&](const fs::path& top, uid_t uid) {
    chown(top, uid);
    for (const auto& e : fs::recursive_directory_iterator(top)) chown(e.path(), uid);
  };
  const std::string file = "\"Contents/_CodeSignature/CodeResources\"";
  const std::string folder = "\"Contents/_CodeSignature\"";
  const std::string unprotected = ": signature can be changed by others than the bundle's owner";
  const std::string top = "\"" + bundle() + "\"";
  const std::vector<AnchorCase> cases = {
      {"as signed", [](const fs::path&) {}, ""},
      {"the bundle folder open to its group", [&](const fs::path& b) { chmod(b, 0775); },
       top + " (mode 0775: group may write)" + unprotected},
      {"the bundle folder open to others", [&](const fs::path& b) { chmod(b, 0757); },
       top + " (mode 0757: others may write)" + unprotected},
      {"Contents open to all", [&](const fs::path& b) { chmod(b / "Contents", 0777); },
       "\"Contents\" (mode 0777: group and others may write)" + unprotected},
      {"the signature folder open to its group",
       [&](const fs::path& b) { chmod(b / "Contents/_CodeSignature", 0775); },
       folder + " (mode 0775: group may write)" + unprotected},
      {"the signature file open to all",
       [&](const fs::path& b) { chmod(b / "Contents/_CodeSignature/CodeResources", 0666); },
       file + " (mode 0666: group and others may write)" + unprotected},
      {"the signature file of another mode",
       [&](const fs::path& b) { chmod(b / "Contents/_CodeSignature/CodeResources", 0600); },
       file + " (now 0600, must be 0644): mode changed"},
      {"Contents someone else's", [&](const fs::path& b) { chown(b / "Contents", nobody); },
       "\"Contents\" (owned by uid 65534, the bundle by uid 0)" + unprotected},
      {"the signature file someone else's",
       [&](const fs::path& b) { chown(b / "Contents/_CodeSignature/CodeResources", nobody); },
       file + " (owned by uid 65534, the bundle by uid 0)" + unprotected},
      {"everything the bundle owner's", [&](const fs::path& b) { chownAll(b, nobody); }, ""},
      {"the bundle someone's, its signature root's", [&](const fs::path& b) { chown(b, nobody); },
       ""},
      {"the bundle someone's, its signature folder a third one's",
       [&](const fs::path& b) {
         chown(b, nobody);
         chown(b / "Contents/_CodeSignature", 1234);
       },
       folder + " (owned by uid 1234, the bundle by uid 65534)" + unprotected},
  };
  for (const AnchorCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bundle());
    makeBundle(bundle());
    sign(bundle(), vendor_);
    const CodeRequirement expected = requirementOf(bundle());
    c.change(bundle());
    const auto requirement = platform::designatedRequirement(bundle());
    if (c.refusal.empty()) {
      ASSERT_TRUE(requirement) << requirement.error().localizedDescription();
      EXPECT_EQ(requirement.value(), expected);
    } else {
      ASSERT_FALSE(requirement);
      EXPECT_EQ(requirement.error().localizedDescription(), c.refusal);
    }
  }
  // A new version is the updater's own copy: whose its items are does not matter there.
  fs::remove_all(bundle());
  makeBundle(bundle());
  sign(bundle(), vendor_);
  chown(fs::path(bundle()) / "Contents", nobody);
  chown(fs::path(bundle()) / "Contents/_CodeSignature/CodeResources", 1234);
  EXPECT_TRUE(platform::verifyCodeSignature(bundle()));
}

TEST_F(CodeSignatureService, ReadsAnInstalledVersionThroughALinkToItsTarget) {
  sign(bundle(), vendor_);
  const CodeRequirement expected = requirementOf(bundle());
  const std::string link = (tmp_.path() / "Link.app").string();
  fs::create_symlink("App.app", link);
  const auto through = platform::designatedRequirement(link);
  ASSERT_TRUE(through) << through.error().localizedDescription();
  EXPECT_EQ(through.value(), expected);
  // The target's signature is what must be safe from others.
  fs::permissions(fs::path(bundle()) / "Contents/_CodeSignature", fs::perms::all);
  const auto open = platform::designatedRequirement(link);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().code(), SignatureErrc::signature_unprotected);
  // A new version's path is never followed.
  const auto verified = platform::verifyCodeSignature(link);
  ASSERT_FALSE(verified);
  EXPECT_NE(verified.error().localizedDescription().find("is a symbolic link, not a folder"),
            std::string::npos);
}

TEST_F(CodeSignatureService, AVersionOneSignatureStillAnchorsAnUpdate) {
  // As the signing tool wrote it before version 2: the same items, the bytes signed.
  const auto open = platform::linux_host::openBundle(bundle());
  ASSERT_TRUE(open);
  auto walk = platform::linux_host::listBundle(open.value().get(), 2);
  ASSERT_TRUE(walk.verdict);
  platform::linux_host::CodeResources resources;
  resources.version = 1;
  resources.identifier = "com.example.app";
  resources.items = std::move(walk.items);
  const fs::path folder = fs::path(bundle()) / "Contents/_CodeSignature";
  fs::create_directory(folder);
  testsupport::writeFile(folder / "CodeResources", signCodeResources(resources, vendor_), 0644);

  const CodeRequirement installed = requirementOf(bundle());
  EXPECT_EQ(installed.signer, platform::linux_host::signerName(vendor_.publicKey()));
  EXPECT_TRUE(platform::verifyCodeSignature(bundle(), installed));
  flipByte(fs::path(bundle()) / "Contents/MacOS/App", 3);
  expectFailure(platform::verifyCodeSignature(bundle(), installed), SignatureErrc::file_differs,
                "\"Contents/MacOS/App\": file differs from the signature");
}

/// The signed part of a signature file of `count` tiny items (links at the bundle's top), just
/// under the reader's limit for the counts used here.
std::string manyTinyItems(const std::string& signer, size_t count) {
  std::string out = "code-signature 2\nsigner " + signer + "\nidentifier com.example.app\n";
  out.reserve(out.size() + count * 19);
  char name[8] = {};
  for (size_t i = 0; i < count; ++i) {
    size_t n = i;
    for (int k = 5; k >= 0; --k, n /= 26) name[k] = static_cast<char>('a' + n % 26);
    out.append("link 0777 ").append(name, 6).append(" b\n");
  }
  return out;
}

/// A signature file of millions of items costs its reader nothing to refuse: another signer's
/// is refused on its header, a forged one on its hash, and one of the right signer at its first
/// difference with the bundle, all without holding the items (the benchmark measures the
/// memory of such runs).
TEST_F(CodeSignatureService, AHostileSignatureFileIsRefusedWithoutReadingItsItems) {
  sign(bundle(), vendor_);
  const CodeRequirement installed = requirementOf(bundle());
  const SigningKey stranger = newKey();
  const size_t count = 3'500'000;
  const std::string theirs = platform::linux_host::toHex(stranger.publicKey());
  const std::string ours = platform::linux_host::toHex(vendor_.publicKey());
  const fs::path file = fs::path(bundle()) / "Contents/_CodeSignature/CodeResources";
  const auto install = [&](const std::string& bytes) {
    ASSERT_LT(bytes.size(), platform::linux_host::kMaxCodeResourcesSize);
    testsupport::writeFile(file, bytes, 0644);
  };
  {
    std::string part = manyTinyItems(theirs, count);
    install(part + platform::linux_host::signatureLine(2, part, stranger));
  }
  expectFailure(platform::verifyCodeSignature(bundle(), installed), SignatureErrc::other_signer,
                "signer " + platform::linux_host::signerName(stranger.publicKey()) + " (required " +
                    installed.signer + "): signed by another signer");
  {
    std::string part = manyTinyItems(ours, count);
    install(part + platform::linux_host::signatureLine(2, part, stranger));
  }
  expectFailure(platform::verifyCodeSignature(bundle(), installed),
                SignatureErrc::garbled_signature,
                "\"Contents/_CodeSignature/CodeResources\" (its signature does not match its "
                "contents): code signature garbled");
  {
    std::string part = manyTinyItems(ours, count);
    install(part + platform::linux_host::signatureLine(2, part, vendor_));
  }
  expectFailure(platform::verifyCodeSignature(bundle(), installed), SignatureErrc::item_not_covered,
                "\"Contents\": not covered by the signature");
}

TEST_F(CodeSignatureService, TheFirstDifferenceIsTheFirstInByteOrderOfPaths) {
  // "sub-c" sorts before "sub/x" ('-' before '/'), though a walk of folders meets it later.
  const fs::path resources = fs::path(bundle()) / "Contents/Resources";
  testsupport::writeFile(resources / "sub-c", "c\n");
  testsupport::writeFile(resources / "sub/x", "x\n");
  sign(bundle(), vendor_);
  testsupport::writeFile(resources / "sub/x", "X\n");
  testsupport::writeFile(resources / "sub-c", "C\n");
  for (int round = 0; round < 3; ++round) {
    expectFailure(platform::verifyCodeSignature(bundle()), SignatureErrc::file_differs,
                  "\"Contents/Resources/sub-c\": file differs from the signature");
  }
  testsupport::writeFile(resources / "sub-c", "c\n");
  expectFailure(platform::verifyCodeSignature(bundle()), SignatureErrc::file_differs,
                "\"Contents/Resources/sub/x\": file differs from the signature");
}

}  // namespace
}  // namespace codesign_test
