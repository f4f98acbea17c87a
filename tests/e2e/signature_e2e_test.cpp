// The update of a signed application, end to end: the vendor signs the new bundle with the
// built codesign tool before making the image; the updater installs it only when it is validly
// signed by the installed version's signer with the same identifier, and otherwise logs why,
// rolls back and relaunches the installed version, byte for byte as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "files.h"
#include "lines.h"
#include "process.h"
#include "system_root.h"
#include "tree_snapshot.h"

namespace {

namespace fs = std::filesystem;
using testsupport::RunResult;
using testsupport::SystemRoot;

constexpr const char* kImage = "OrbisaMessenger-5.2.dmg";
constexpr const char* kVolume = "OrbisaMessenger 5.2";

/// Runs the codesign tool; fails the test when it does not succeed.
void codesign(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{CODESIGN_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const RunResult run = testsupport::runProcess(argv, {{"UPDATER_SYSROOT", "/"}});
  ASSERT_EQ(run.exitCode(), 0) << "codesign failed: " << run.err;
}

void setIdentifier(const fs::path& bundle, const std::string& identifier) {
  const fs::path info = bundle / "Contents/Info.plist";
  std::string text = testsupport::readFile(info).value_or("");
  const std::string old = "<string>com.orbisa.messenger</string>";
  const auto at = text.find(old);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, old.size(), "<string>" + identifier + "</string>");
  testsupport::writeFile(info, text);
}

class SignedUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    vendorKey = keys.path() / "vendor.pem";
    otherKey = keys.path() / "other.pem";
    codesign({"--generate-key", vendorKey.string()});
    codesign({"--generate-key", otherKey.string()});
  }

  /// Installs version 5.1, signed by `key` when one is given.
  void install(const fs::path& key) {
    root.installApp("5.1");
    if (!key.empty()) codesign({"--sign", key.string(), root.host(SystemRoot::kAppPath).string()});
    installed = testsupport::snapshot(root.host(SystemRoot::kAppPath), testsupport::kContentsOnly);
  }

  /// Makes the image of version 5.2: `prepare` runs on the bundle before it is signed by
  /// `key` (when one is given), `tamper` after.
  void makeImage(const fs::path& key, const std::function<void(const fs::path&)>& prepare,
                 const std::function<void(const fs::path&)>& tamper) {
    const fs::path source = root.hostRoot() / "image-source";
    const fs::path bundle = source / "OrbisaMessenger.app";
    root.writeDemoBundle(bundle, "5.2");
    if (prepare) prepare(bundle);
    if (!key.empty()) codesign({"--sign", key.string(), bundle.string()});
    if (tamper) tamper(bundle);
    root.makeImageOf(source, kImage, kVolume);
    fs::remove_all(source);
  }

  void expectInstalledKept(const RunResult& run, const std::string& reason) {
    EXPECT_EQ(run.exitCode(), 255) << run.err;
    EXPECT_EQ(testsupport::snapshotDifference(testsupport::snapshot(root.host(SystemRoot::kAppPath),
                                                                    testsupport::kContentsOnly),
                                              installed),
              "");
    const auto log = testsupport::logLines(root);
    const size_t refused = testsupport::findPrefix(log, "Failed verify:");
    ASSERT_NE(refused, std::string::npos) << run.out;
    EXPECT_NE(log[refused].find(reason), std::string::npos) << log[refused];
    // The course of a failed copy: back in place, then the clean-up's line.
    ASSERT_LT(refused + 2, log.size()) << run.out;
    EXPECT_EQ(log[refused - 1], "move to temp");
    EXPECT_EQ(log[refused + 1], "rollback succeed");
    EXPECT_EQ(log[refused + 2].rfind("remove temp Failed:", 0), 0u) << log[refused + 2];
    EXPECT_EQ(testsupport::findPrefix(log, "Failed copy:"), std::string::npos);
    EXPECT_EQ(testsupport::findPrefix(log, "copy complete"), std::string::npos);
    EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
    EXPECT_EQ(root.applicationsEntries(),
              (std::vector<std::string>{"OrbisaMessenger.app", "Tools"}));
  }

  void expectNewInstalled(const RunResult& run) {
    EXPECT_EQ(run.exitCode(), 255) << run.err;
    EXPECT_EQ(root.versionAt(), "5.2") << run.out;
    const auto log = testsupport::logLines(root);
    EXPECT_NE(testsupport::findPrefix(log, "copy complete"), std::string::npos) << run.out;
    EXPECT_EQ(testsupport::findPrefix(log, "Failed verify:"), std::string::npos) << run.out;
    EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
  }

  testsupport::TempDir keys;
  fs::path vendorKey, otherKey;
  SystemRoot root;
  testsupport::Snapshot installed;
};

TEST_F(SignedUpdate, SameSignerAndIdentifierInstalls) {
  install(vendorKey);
  makeImage(vendorKey, {}, {});
  expectNewInstalled(root.runUpdater());
  // The installed version is now the signed new one: the next update is checked against it.
  EXPECT_EQ(testsupport::runProcess({CODESIGN_PATH, "--verify", std::string(SystemRoot::kAppPath)},
                                    root.environment())
                .exitCode(),
            0);
}

TEST_F(SignedUpdate, ASignedNewVersionOverAnUnsignedOneInstalls) {
  install({});
  makeImage(vendorKey, {}, {});
  expectNewInstalled(root.runUpdater());
}

TEST_F(SignedUpdate, AnUnsignedUpdateOfAnUnsignedVersionInstallsWithNoNewLine) {
  install({});
  makeImage({}, {}, {});
  const RunResult run = root.runUpdater();
  expectNewInstalled(run);
  EXPECT_EQ(testsupport::findPrefix(testsupport::logLines(root), "move to temp") + 1,
            testsupport::findPrefix(testsupport::logLines(root), "copy complete"));
}

struct Refusal {
  const char* name;
  bool signNew;  ///< the new bundle is signed (by the vendor unless `otherSigner`)
  bool otherSigner;
  std::function<void(const fs::path&)> prepare;  ///< before signing
  std::function<void(const fs::path&)> tamper;   ///< after signing
  const char* reason;                            ///< a part of the "Failed verify:" line
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class RefusedUpdate : public SignedUpdate, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedUpdate, KeepsTheInstalledVersionByteForByteAndRelaunchesIt) {
  const auto& c = GetParam();
  install(vendorKey);
  makeImage(c.signNew ? (c.otherSigner ? otherKey : vendorKey) : fs::path(), c.prepare, c.tamper);
  expectInstalledKept(root.runUpdater(), c.reason);
}

const std::string kExecutable = "Contents/MacOS/OrbisaMessenger";
const std::string kVersion = "Contents/Resources/version.txt";
const std::string kSignature = "Contents/_CodeSignature/CodeResources";

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedUpdate,
    ::testing::Values(
        Refusal{"AnotherSigner", true, true, {}, {}, "signed by another signer"},
        Refusal{"AnotherIdentifier",
                true,
                false,
                [](const fs::path& b) { setIdentifier(b, "com.someone.else"); },
                {},
                "signed with another identifier"},
        Refusal{"IdentifierChangedAfterSigning",
                true,
                false,
                {},
                [](const fs::path& b) { setIdentifier(b, "com.someone.else"); },
                "bundle identifier differs from the signed one"},
        Refusal{"OneByteOfOneFileChanged",
                true,
                false,
                {},
                [](const fs::path& b) {
                  std::string text = testsupport::readFile(b / kVersion).value_or("");
                  text[0] = '6';
                  testsupport::writeFile(b / kVersion, text);
                },
                "file differs from the signature"},
        Refusal{"AFileAdded",
                true,
                false,
                {},
                [](const fs::path& b) {
                  testsupport::writeFile(b / "Contents/Resources/extra.dylib", "x");
                },
                "not covered by the signature"},
        Refusal{"AFileRemoved",
                true,
                false,
                {},
                [](const fs::path& b) { fs::remove(b / kVersion); },
                "missing"},
        Refusal{"ALinkRetargeted",
                true,
                false,
                {},
                [](const fs::path& b) {
                  fs::remove(b / "Contents/current-version");
                  fs::create_symlink("MacOS/OrbisaMessenger", b / "Contents/current-version");
                },
                "link retargeted"},
        Refusal{"AModeChanged",
                true,
                false,
                {},
                [](const fs::path& b) {
                  fs::permissions(b / kVersion, fs::perms::owner_all | fs::perms::group_all |
                                                    fs::perms::others_all);
                },
                "mode changed"},
        Refusal{"TheSignatureRemoved",
                true,
                false,
                {},
                [](const fs::path& b) { fs::remove(b / kSignature); },
                "code signature unreadable"},
        Refusal{"TheSignatureFolderRemoved",
                true,
                false,
                {},
                [](const fs::path& b) { fs::remove_all(b / "Contents/_CodeSignature"); },
                "not signed"},
        Refusal{"TheSignatureGarbled",
                true,
                false,
                {},
                [](const fs::path& b) { testsupport::writeFile(b / kSignature, "garbage\n\xff"); },
                "code signature garbled"},
        Refusal{"TheSignatureCutShort",
                true,
                false,
                {},
                [](const fs::path& b) {
                  const std::string text = testsupport::readFile(b / kSignature).value_or("");
                  testsupport::writeFile(b / kSignature, text.substr(0, text.size() / 2));
                },
                "code signature garbled"},
        Refusal{"AnUnsignedNewVersion", false, false, {}, {}, "not signed"}),
    [](const auto& info) { return std::string(info.param.name); });

/// A signed installed version whose own signature cannot be read gives no requirement to meet:
/// nothing can be shown to come from its signer, so nothing is installed over it.
TEST_F(SignedUpdate, AnInstalledVersionWithAGarbledSignatureTakesNoUpdate) {
  install(vendorKey);
  testsupport::writeFile(root.host(SystemRoot::kAppPath) / kSignature, "garbage");
  installed = testsupport::snapshot(root.host(SystemRoot::kAppPath), testsupport::kContentsOnly);
  makeImage(vendorKey, {}, {});
  expectInstalledKept(root.runUpdater(), "the installed version's");
}

}  // namespace
