// The update of a signed application, end to end: the vendor signs the new bundle with the
// built codesign tool before making the image; the updater installs it only when it is validly
// signed by the installed version's signer with the same identifier, and otherwise logs why,
// rolls back and relaunches the installed version, byte for byte as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "codesign_tool.h"
#include "files.h"
#include "lines.h"
#include "linux/as_nobody.h"
#include "platform/posix/file_descriptor.h"
#include "process.h"
#include "product.h"
#include "system_root.h"
#include "tree_snapshot.h"
#include "updater/log_texts.h"

namespace {

namespace fs = std::filesystem;
using testsupport::kImageName;
using testsupport::kVolumeAppPath;
using testsupport::kVolumeName;
using testsupport::kVolumePath;
using testsupport::RunResult;
using testsupport::SystemRoot;

using e2e::codesign;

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
    fs::remove(root.host(SystemRoot::kDownload) / kImageName);
    root.makeImageOf(source, kImageName, kVolumeName);
    fs::remove_all(source);
  }

  /// Expects the log's course of a refusal: `reason` is a part of the "Failed verify:" line, or
  /// the whole line when it starts with that prefix.
  void expectRefusalLogged(const RunResult& run, const std::string& reason) {
    const auto log = testsupport::logLines(root);
    const size_t refused = testsupport::findPrefix(log, logtext::kFailedVerify);
    ASSERT_NE(refused, std::string::npos) << run.out;
    if (reason.rfind(logtext::kFailedVerify, 0) == 0) {
      EXPECT_EQ(log[refused], reason);
    } else {
      EXPECT_NE(log[refused].find(reason), std::string::npos) << log[refused];
    }
    // The course of a failed copy: back in place, then the clean-up's line.
    ASSERT_LT(refused + 2, log.size()) << run.out;
    EXPECT_EQ(log[refused - 1], logtext::kMoveToTemp);
    EXPECT_EQ(log[refused + 1], logtext::kRollbackSucceed);
    EXPECT_EQ(log[refused + 2].rfind(logtext::kRemoveTempFailed, 0), 0u) << log[refused + 2];
    EXPECT_EQ(testsupport::findPrefix(log, logtext::kFailedCopy), std::string::npos);
    EXPECT_EQ(testsupport::findPrefix(log, logtext::kCopyComplete), std::string::npos);
  }

  /// Expects a refusal (see expectRefusalLogged) that kept the installed bundle byte for byte
  /// and relaunched it.
  void expectInstalledKept(const RunResult& run, const std::string& reason) {
    EXPECT_EQ(run.exitCode(), 255) << run.err;
    EXPECT_EQ(testsupport::snapshotDifference(testsupport::snapshot(root.host(SystemRoot::kAppPath),
                                                                    testsupport::kContentsOnly),
                                              installed),
              "");
    expectRefusalLogged(run, reason);
    EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
    EXPECT_EQ(root.applicationsEntries(),
              (std::vector<std::string>{"OrbisaMessenger.app", "Tools"}));
  }

  void expectNewInstalled(const RunResult& run) {
    EXPECT_EQ(run.exitCode(), 255) << run.err;
    EXPECT_EQ(root.versionAt(), "5.2") << run.out;
    const auto log = testsupport::logLines(root);
    EXPECT_NE(testsupport::findPrefix(log, logtext::kCopyComplete), std::string::npos) << run.out;
    EXPECT_EQ(testsupport::findPrefix(log, logtext::kFailedVerify), std::string::npos) << run.out;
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
  EXPECT_EQ(testsupport::findPrefix(testsupport::logLines(root), logtext::kMoveToTemp) + 1,
            testsupport::findPrefix(testsupport::logLines(root), logtext::kCopyComplete));
}

struct Refusal {
  const char* name;  ///< (the reason: a part of the line, or the whole "Failed verify:" line)
  bool signNew;      ///< the new bundle is signed (by the vendor unless `otherSigner`)
  bool otherSigner;
  std::function<void(const fs::path&)> prepare;  ///< before signing
  std::function<void(const fs::path&)> tamper;   ///< after signing
  std::string reason;                            ///< a part of the "Failed verify:" line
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
        Refusal{"AnUnsignedNewVersion", false, false, {}, {}, "not signed"},
        // The signature's own folder is checked too: it holds CodeResources alone, modes 0755
        // and 0644, or the new version could carry anything there into the next anchor.
        Refusal{"TheSignatureFolderTamperedOnItsWay",
                true,
                false,
                {},
                [](const fs::path& b) {
                  testsupport::writeFile(b / "Contents/_CodeSignature/run", "#!/bin/sh\n", 0755);
                  fs::permissions(b / "Contents/_CodeSignature", fs::perms::all);
                  fs::permissions(b / kSignature,
                                  fs::perms::owner_read | fs::perms::owner_write |
                                      fs::perms::group_read | fs::perms::group_write |
                                      fs::perms::others_read | fs::perms::others_write);
                },
                std::string(logtext::kFailedVerify) +
                    "\"Contents/_CodeSignature\" (now 0777, must be 0755): mode "
                    "changed"},
        Refusal{"AnExecutableBesideTheSignature",
                true,
                false,
                {},
                [](const fs::path& b) {
                  testsupport::writeFile(b / "Contents/_CodeSignature/run", "#!/bin/sh\n", 0755);
                },
                std::string(logtext::kFailedVerify) +
                    "\"Contents/_CodeSignature/run\" (a file): not allowed in the "
                    "signature folder (only CodeResources is)"},
        Refusal{"TheSignatureFileOpenToAll",
                true,
                false,
                {},
                [](const fs::path& b) {
                  fs::permissions(b / kSignature, fs::perms::group_write | fs::perms::others_write,
                                  fs::perm_options::add);
                },
                std::string(logtext::kFailedVerify) +
                    "\"Contents/_CodeSignature/CodeResources\" (now 0666, must be "
                    "0644): mode changed"},
        Refusal{"TheSignatureFolderALink",
                true,
                false,
                {},
                [](const fs::path& b) {
                  fs::remove_all(b / "Contents/_CodeSignature");
                  fs::create_symlink("/Applications/OrbisaMessenger.app/Contents/_CodeSignature",
                                     b / "Contents/_CodeSignature");
                },
                std::string(logtext::kFailedVerify) +
                    "\"Contents/_CodeSignature\" (a link): signature folder is not a "
                    "plain folder"}),
    [](const auto& info) { return std::string(info.param.name); });

/// One way the installed version's signature is not to be trusted or cannot be looked at, and
/// the whole "Failed verify:" line that refuses any update over it.
struct InstalledCase {
  const char* name;
  std::function<void(const fs::path& installed, SystemRoot& root)> change;
  std::string line;
};
void PrintTo(const InstalledCase& c, std::ostream* os) { *os << c.name; }

class RefusedOverTheInstalledVersion : public SignedUpdate,
                                       public ::testing::WithParamInterface<InstalledCase> {};

/// Whatever the new version is (here validly signed by the vendor), the installed version gives
/// no requirement that anyone but its owner could have written: no update.
TEST_P(RefusedOverTheInstalledVersion, KeepsItByteForByte) {
  const auto& c = GetParam();
  install(vendorKey);
  c.change(root.host(SystemRoot::kAppPath), root);
  installed = testsupport::snapshot(root.host(SystemRoot::kAppPath), testsupport::kContentsOnly);
  makeImage(vendorKey, {}, {});
  expectInstalledKept(root.runUpdater(), c.line);
}

const std::string kUnprotected = ": signature can be changed by others than the bundle's owner";

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedOverTheInstalledVersion,
    ::testing::Values(
        InstalledCase{"ItsSignatureFolderALink",
                      [](const fs::path& b, SystemRoot& root) {
                        fs::rename(b / "Contents/_CodeSignature", root.host("/saved"));
                        fs::create_symlink("/saved", b / "Contents/_CodeSignature");
                      },
                      std::string(logtext::kFailedVerify) +
                          "the installed version's \"Contents/_CodeSignature\" (a "
                          "link): signature folder is not a plain folder"},
        InstalledCase{"ItsSignatureFileOpenToAll",
                      [](const fs::path& b, SystemRoot&) {
                        fs::permissions(b / kSignature,
                                        fs::perms::group_write | fs::perms::others_write,
                                        fs::perm_options::add);
                      },
                      std::string(logtext::kFailedVerify) +
                          "the installed version's "
                          "\"Contents/_CodeSignature/CodeResources\" (mode 0666: group and others "
                          "may write): signature can be changed by others than the bundle's owner"},
        InstalledCase{"ItsSignatureFolderOpenToAll",
                      [](const fs::path& b, SystemRoot&) {
                        fs::permissions(b / "Contents/_CodeSignature", fs::perms::all);
                      },
                      std::string(logtext::kFailedVerify) +
                          "the installed version's \"Contents/_CodeSignature\" (mode "
                          "0777: group and others may write): signature can be changed by others "
                          "than the bundle's owner"},
        InstalledCase{"ItsContentsOpenToItsGroup",
                      [](const fs::path& b, SystemRoot&) {
                        fs::permissions(b / "Contents", fs::perms::group_write,
                                        fs::perm_options::add);
                      },
                      std::string(logtext::kFailedVerify) +
                          "the installed version's \"Contents\" (mode 0775: group may "
                          "write): signature can be changed by others than the bundle's owner"},
        InstalledCase{
            "ItsFolderOpenToOthers",
            [](const fs::path& b, SystemRoot&) {
              fs::permissions(b, fs::perms::others_write, fs::perm_options::add);
            },
            std::string(logtext::kFailedVerify) +
                "the installed version's "
                "\"/Applications/OrbisaMessenger_temp.app\" (mode 0757: others may write): "
                "signature can be changed by others than the bundle's owner"},
        InstalledCase{
            "ItsSignatureFileSomeoneElses",
            [](const fs::path& b, SystemRoot&) {
              ASSERT_EQ(::lchown((b / kSignature).c_str(), 65534, 65534), 0);
            },
            std::string(logtext::kFailedVerify) +
                "the installed version's "
                "\"Contents/_CodeSignature/CodeResources\" (owned by uid 65534, the bundle "
                "by uid 0): signature can be changed by others than the bundle's owner"}),
    [](const auto& info) { return std::string(info.param.name); });

/// Administrators keep applications elsewhere and link them in: the installed version is read
/// through the link, and its signature holds as it would in place.
/// The installed application as a link to a bundle kept elsewhere in the root: relative, or
/// absolute (which leads into the root, never to the host's own folder of that name).
class InstalledThroughALink : public SignedUpdate,
                              public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    SignedUpdate::SetUp();
    install(vendorKey);
    fs::create_directories(root.host("/opt"));
    fs::rename(root.host(SystemRoot::kAppPath), root.host(kKept));
    link = GetParam();
    fs::create_symlink(link, root.host(SystemRoot::kAppPath));
    kept = testsupport::snapshot(root.host(kKept), testsupport::kContentsOnly);
  }

  void expectTheKeptBundleUntouched() {
    EXPECT_EQ(testsupport::snapshotDifference(
                  testsupport::snapshot(root.host(kKept), testsupport::kContentsOnly), kept),
              "");
  }

  static constexpr const char* kKept = "/opt/OrbisaMessenger.app";
  std::string link;
  testsupport::Snapshot kept;
};

TEST_P(InstalledThroughALink, AnUnsignedNewVersionIsRefused) {
  makeImage({}, {}, {});
  const RunResult run = root.runUpdater();
  EXPECT_EQ(run.exitCode(), 255) << run.err;
  expectRefusalLogged(run, std::string(logtext::kFailedVerify) +
                               "\"/Applications/.OrbisaMessenger.app.updating\": not signed "
                               "(no Contents/_CodeSignature folder)");
  // The link is back where it was, to the same bundle, which nothing changed; the relaunch
  // opens that bundle, inside the root.
  EXPECT_EQ(fs::read_symlink(root.host(SystemRoot::kAppPath)), link);
  expectTheKeptBundleUntouched();
  EXPECT_EQ(testsupport::findPrefix(testsupport::logLines(root), logtext::kOpenFailed),
            std::string::npos)
      << run.out;
  EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"})) << run.out;
}

TEST_P(InstalledThroughALink, ASignedNewVersionInstallsAndLeavesTheLinkedBundleAlone) {
  makeImage(vendorKey, {}, {});
  expectNewInstalled(root.runUpdater());
  EXPECT_FALSE(fs::is_symlink(root.host(SystemRoot::kAppPath)));
  expectTheKeptBundleUntouched();
}

INSTANTIATE_TEST_SUITE_P(Links, InstalledThroughALink,
                         ::testing::Values("../opt/OrbisaMessenger.app",
                                           "/opt/OrbisaMessenger.app"),
                         [](const auto& info) {
                           return info.index == 0 ? "Relative" : "Absolute";
                         });

/// Makes `depth` nested folders "d" below `top`, folder by folder (a path that long cannot be
/// made in one call), with a file "bottom.txt" in the last one.
void makeChain(const fs::path& top, int depth) {
  fs::create_directories(top);
  platform::posix::ScopedFd folder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(folder.get(), "d", 0755), 0) << "level " << i;
    folder.reset(::openat(folder.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
  }
  platform::posix::ScopedFd file(
      ::openat(folder.get(), "bottom.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_TRUE(file.valid());
  ASSERT_EQ(platform::posix::writeAll(file.get(), "bottom\n"), 0);
}

/// The check walks a bundle 1,500 folders deep (as deep as a signature's paths go) within the
/// usual limit of 1,024 open files.
TEST_F(SignedUpdate, ASignedBundleFifteenHundredFoldersDeepIsCheckedWithinTheDescriptorLimit) {
  install(vendorKey);
  // The new version sits in a volume folder of its own, as an attached image would.
  const fs::path newApp = root.host(kVolumeAppPath);
  root.writeDemoBundle(newApp, "5.2");
  makeChain(newApp / "Contents/Resources/deep", 1500);
  if (HasFatalFailure()) return;
  codesign({"--sign", vendorKey.string(), newApp.string()});
  testsupport::writeFile(root.host(SystemRoot::kDownload) / kImageName, "not an image");
  root.attachPrints(kVolumePath);
  const RunResult run = testsupport::runProcess(
      {"/usr/bin/prlimit", "--nofile=1024:1024", root.updaterExecutable().string()},
      root.environment(), std::chrono::seconds(120));
  ASSERT_FALSE(run.timedOut);
  expectNewInstalled(run);
  EXPECT_EQ(testsupport::runProcess({CODESIGN_PATH, "--verify", std::string(SystemRoot::kAppPath)},
                                    root.environment())
                .exitCode(),
            0);
}

using testsupport::kNobody;

/// An ordinary local user's course against signed updates, their part run as nobody, the
/// updater's as root (where it installs what it takes). Skipped, saying why, where privileges
/// cannot be dropped.
class AnOrdinaryUsersAttack : public SignedUpdate {
 protected:
  void SetUp() override {
    if (const auto why = testsupport::cannotRunAsNobody()) GTEST_SKIP() << *why;
    SignedUpdate::SetUp();
    fs::permissions(root.hostRoot(), fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
    fs::create_directories(root.host(kHome));
    ASSERT_EQ(::chown(root.host(kHome).c_str(), kNobody, kNobody), 0);
  }

  /// Runs `argv` as nobody in the root's environment.
  RunResult asNobody(const std::vector<std::string>& argv) {
    return testsupport::runProcess(testsupport::asNobody(argv), root.environment(),
                                   std::chrono::seconds(60));
  }

  /// Nobody makes a key and signs a copy of the installed version with it, as they may.
  fs::path nobodysSignedCopy() {
    fs::path copy = root.host(kHome) / "OrbisaMessenger.app";
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {CODESIGN_PATH, "--generate-key", std::string(kHome) + "/key.pem"},
             {"/bin/cp", "-R", root.host(SystemRoot::kAppPath).string(), copy.string()},
             {CODESIGN_PATH, "--sign", std::string(kHome) + "/key.pem",
              std::string(kHome) + "/OrbisaMessenger.app"}}) {
      const RunResult run = asNobody(step);
      EXPECT_EQ(run.exitCode(), 0) << step[0] << ": " << run.err;
    }
    return copy;
  }

  fs::path nobodysKey() const { return root.host(kHome) / "key.pem"; }

  static constexpr const char* kHome = "/home/nobody";
};

/// What the attacker tried: the vendor's 5.2 with its signature folder changed on the way (an
/// executable beside CodeResources, the folder 0777, the file 0666) is refused, so it never
/// becomes the next update's anchor; and the anchor that is installed, root's and shut, cannot
/// be swapped for one of their own, nor does their own signature pass.
TEST_F(AnOrdinaryUsersAttack, ATamperedSignatureFolderIsRefusedAndAProperAnchorCannotBeSwapped) {
  install(vendorKey);
  makeImage(vendorKey, {}, [](const fs::path& b) {
    testsupport::writeFile(b / "Contents/_CodeSignature/run", "#!/bin/sh\n", 0755);
    fs::permissions(b / "Contents/_CodeSignature", fs::perms::all);
    fs::permissions(b / kSignature, fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::add);
  });
  expectInstalledKept(root.runUpdater(),
                      std::string(logtext::kFailedVerify) +
                          "\"Contents/_CodeSignature\" (now 0777, must be 0755): mode "
                          "changed");

  const fs::path copy = nobodysSignedCopy();
  const RunResult swap = asNobody({"/bin/cp", (copy / kSignature).string(),
                                   (root.host(SystemRoot::kAppPath) / kSignature).string()});
  EXPECT_NE(swap.exitCode(), 0);
  EXPECT_NE(swap.err.find("Permission denied"), std::string::npos) << swap.err;
  makeImage(nobodysKey(), {}, {});
  expectInstalledKept(root.runUpdater(), "signed by another signer");
}

/// Had such a folder been installed (by an updater before this check), its signature would be
/// anyone's to replace: nobody copies in one made with their key, and their bundle, signed with
/// it, is then refused rather than installed as root.
TEST_F(AnOrdinaryUsersAttack, ASwappedAnchorIsRefused) {
  install(vendorKey);
  const fs::path app = root.host(SystemRoot::kAppPath);
  fs::permissions(app / "Contents/_CodeSignature", fs::perms::all);
  fs::permissions(app / kSignature, fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::add);
  const fs::path copy = nobodysSignedCopy();
  const RunResult swap =
      asNobody({"/bin/cp", (copy / kSignature).string(), (app / kSignature).string()});
  ASSERT_EQ(swap.exitCode(), 0) << swap.err;
  installed = testsupport::snapshot(app, testsupport::kContentsOnly);
  makeImage(nobodysKey(), {}, {});
  expectInstalledKept(root.runUpdater(),
                      std::string(logtext::kFailedVerify) +
                          "the installed version's \"Contents/_CodeSignature\" (mode "
                          "0777: group and others may write): signature can be changed by others "
                          "than the bundle's owner");
}

/// The updater itself run as nobody, over a signed version whose Contents it may not look
/// into: that is no absence of a signature, so even an unsigned update is refused.
TEST_F(AnOrdinaryUsersAttack, ASignatureTheUpdaterMayNotLookAtIsNotAnAbsence) {
  install(vendorKey);
  fs::permissions(root.host(SystemRoot::kAppPath) / "Contents", fs::perms::owner_all);
  for (const char* folder : {"/Applications", SystemRoot::kBase, "/Volumes", "/tmp"}) {
    fs::create_directories(root.host(folder));
    ASSERT_EQ(::chown(root.host(folder).c_str(), kNobody, kNobody), 0);
  }
  makeImage({}, {}, {});
  const RunResult run =
      testsupport::runProcess(testsupport::asNobody({root.updaterExecutable().string()}),
                              root.environment(), std::chrono::seconds(60));
  ASSERT_FALSE(run.timedOut);
  expectRefusalLogged(run, std::string(logtext::kFailedVerify) +
                               "the installed version's \"Contents\" (Permission denied): "
                               "code signature unreadable");
  EXPECT_EQ(root.versionAt(), "5.1");
}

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
