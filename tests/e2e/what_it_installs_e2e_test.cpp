// What a run installs: only from the volume its own attach reported, and never an older version
// than the one installed. The built updater run for real in a throwaway system root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "items.h"
#include "lines.h"
#include "linux/as_nobody.h"
#include "plist_text.h"
#include "system_root.h"
#include "tree_snapshot.h"

namespace {

namespace fs = std::filesystem;
using testsupport::findLine;
using testsupport::logLines;
using testsupport::NoLog;
using testsupport::RunResult;
using testsupport::SystemRoot;

constexpr const char* kImage = "OrbisaMessenger-5.2.dmg";
constexpr const char* kVolumeName = "OrbisaMessenger 5.2";
constexpr const char* kVolume = "/Volumes/OrbisaMessenger 5.2";

/// The log's lines after the listing of the mounted volumes ("volumes : " and a line each).
std::vector<std::string> afterTheVolumes(const std::vector<std::string>& log,
                                         size_t mountedVolumes) {
  const size_t listing = findLine(log, "volumes : ");
  if (listing == std::string::npos || listing + 1 + mountedVolumes > log.size()) return {};
  return {log.begin() + static_cast<long>(listing + 1 + mountedVolumes), log.end()};
}

/// `lines` begins with `prefix`, line for line.
void expectBeginsWith(const std::vector<std::string>& lines,
                      const std::vector<std::string>& prefix) {
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  ASSERT_GE(lines.size(), prefix.size()) << all;
  for (size_t i = 0; i < prefix.size(); ++i) EXPECT_EQ(lines[i], prefix[i]) << "line " << i;
}

// ---------------------------------------------------------------------------------------------
// The volume

/// What the disk image tool's attach prints, for a volume made by hand at kVolume.
struct AttachOutputCase {
  const char* name;
  std::string output;
  bool installs;
};
void PrintTo(const AttachOutputCase& c, std::ostream* os) { *os << c.name; }

class AttachOutput : public ::testing::TestWithParam<AttachOutputCase> {};

// A volume whose path holds the image's volume name is there whatever the attach says; only
// one the attach reported is installed from: by its path alone (the stand-in's line), or after
// the last tab of a line (the platform's tool names the device and the kind of each volume
// first, and a line for the whole disk has no mount point).
TEST_P(AttachOutput, OnlyAVolumeItReportedIsInstalledFrom) {
  const auto& c = GetParam();
  SystemRoot root;
  root.installApp("5.1");
  root.writeDemoBundle(root.host(kVolume) / "OrbisaMessenger.app", "5.2");
  testsupport::writeFile(root.host(SystemRoot::kDownload) / kImage, "not an image");
  root.attachPrints(c.output);

  const RunResult run = root.runUpdater();

  EXPECT_EQ(run.exitCode(), 255) << run.err;
  const auto after = afterTheVolumes(logLines(root, NoLog::kFailsTheTest), 2);
  if (c.installs) {
    EXPECT_EQ(root.versionAt(), "5.2");
    expectBeginsWith(after, {"move to temp", "copy complete"});
  } else {
    EXPECT_EQ(root.versionAt(), "5.1");
    EXPECT_EQ(after, (std::vector<std::string>{"volume is not exist:OrbisaMessenger 5.2",
                                               "fail to get volume path"}));
    EXPECT_TRUE(fs::exists(root.host(kVolume) / "OrbisaMessenger.app")) << "detached or changed";
  }
  EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AttachOutput,
    ::testing::Values(
        AttachOutputCase{"ItsPath", kVolume, true},
        AttachOutputCase{"ThePlatformsLines",
                         std::string("/dev/disk4\tGUID_partition_scheme\t\n"
                                     "/dev/disk4s1\tApple_HFS\t") +
                             kVolume,
                         true},
        AttachOutputCase{"NoMountPoint", "/dev/disk4\tGUID_partition_scheme\t", false},
        AttachOutputCase{"Nothing", "", false},
        AttachOutputCase{"AnotherVolume", "/Volumes/Elsewhere", false},
        // A path that only holds the volume's: not the same volume.
        AttachOutputCase{"APathInsideIt", std::string(kVolume) + "/OrbisaMessenger.app", false}),
    [](const auto& info) { return std::string(info.param.name); });

/// Who mounted a volume of the image's name before the run.
struct MountedBeforeCase {
  const char* name;
  void (*mount)(const SystemRoot& root);
};
void PrintTo(const MountedBeforeCase& c, std::ostream* os) { *os << c.name; }

void anOlderImageOpened(const SystemRoot& root) {
  // The person opened the image of an older version, which has the same volume name.
  const fs::path source = root.hostRoot() / "old-source";
  root.writeDemoBundle(source / "OrbisaMessenger.app", "5.0");
  root.makeImageOf(source, "Old.dmg", kVolumeName);
  const RunResult attached = testsupport::runToolInRoot(
      root.host("/usr/bin/hdiutil").string(),
      {"attach", std::string(SystemRoot::kDownload) + "/Old.dmg"}, root.hostRoot());
  ASSERT_EQ(attached.exitCode(), 0) << attached.err;
  ASSERT_EQ(attached.out, std::string(kVolume) + "\n");
  fs::remove(root.host(SystemRoot::kDownload) / "Old.dmg");
}

void anotherAccountsVolume(const SystemRoot& root) {
  // A volume of someone else's under that name, with a version that would pass any check of
  // versions: newer than the one in the image.
  root.writeDemoBundle(root.host(kVolume) / "OrbisaMessenger.app", "5.3");
  ASSERT_EQ(::lchown(root.host(kVolume).c_str(), testsupport::kNobody, testsupport::kNobody), 0);
  for (const auto& e : fs::recursive_directory_iterator(root.host(kVolume))) {
    ASSERT_EQ(::lchown(e.path().c_str(), testsupport::kNobody, testsupport::kNobody), 0)
        << e.path();
  }
}

class MountedBefore : public ::testing::TestWithParam<MountedBeforeCase> {};

// The run's own attach makes a volume of its own beside it: that one is installed from and
// detached; the one that was there stays as it was, mounted.
TEST_P(MountedBefore, IsNeitherInstalledFromNorDetached) {
  const auto& c = GetParam();
  SystemRoot root;
  root.installApp("5.1");
  root.makeUpdateImage(kImage, kVolumeName, "5.2");
  c.mount(root);
  if (HasFatalFailure()) return;
  const auto before = testsupport::snapshot(root.host(kVolume), testsupport::kMetadataOnly);

  const RunResult run = root.runUpdater();

  EXPECT_EQ(run.exitCode(), 255) << run.err;
  EXPECT_EQ(root.versionAt(), "5.2");
  const auto log = logLines(root, NoLog::kFailsTheTest);
  const std::string own = std::string(kVolume) + " 1";
  EXPECT_NE(findLine(log, own), std::string::npos) << "the attach made no volume of its own";
  expectBeginsWith(afterTheVolumes(log, 3),
                   {"move to temp", "copy complete", "\"" + own + "\" ejected."});
  EXPECT_FALSE(fs::exists(root.host(own)));
  EXPECT_EQ(testsupport::snapshotDifference(
                testsupport::snapshot(root.host(kVolume), testsupport::kMetadataOnly), before),
            "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MountedBefore,
    ::testing::Values(MountedBeforeCase{"AnOlderImageOpened", anOlderImageOpened},
                      MountedBeforeCase{"AnotherAccountsVolume", anotherAccountsVolume}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The version

/// Rewrites the bundle's Info.plist with `version` as its CFBundleVersion, or without one.
void setBundleVersion(const fs::path& bundle, const std::optional<std::string>& version) {
  std::string entries = testsupport::plistString("CFBundleExecutable", "OrbisaMessenger") +
                        testsupport::plistString("CFBundleIdentifier", "com.orbisa.messenger") +
                        testsupport::plistString("CFBundleName", "OrbisaMessenger");
  if (version) entries += testsupport::plistString("CFBundleVersion", *version);
  testsupport::writeFile(bundle / "Contents/Info.plist", testsupport::dictPlist(entries));
}

/// An installed version and an offered one (nothing: no CFBundleVersion), and what the run does.
struct VersionCase {
  const char* name;
  std::optional<std::string> installed;
  std::optional<std::string> offered;
  bool installs;
  std::vector<std::string> expected;  ///< the lines after the volumes, from the first on
};
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class Versions : public ::testing::TestWithParam<VersionCase> {};

TEST_P(Versions, OnlyTheSameOrANewerOneIsInstalled) {
  const auto& c = GetParam();
  SystemRoot root;
  root.installApp("installed");
  setBundleVersion(root.host(SystemRoot::kAppPath), c.installed);
  const fs::path source = root.hostRoot() / "image-source";
  root.writeDemoBundle(source / "OrbisaMessenger.app", "offered");
  setBundleVersion(source / "OrbisaMessenger.app", c.offered);
  root.makeImageOf(source, kImage, kVolumeName);
  const auto before =
      testsupport::snapshot(root.host(SystemRoot::kAppPath), testsupport::kMetadataOnly);

  const RunResult run = root.runUpdater();

  EXPECT_EQ(run.exitCode(), 255) << run.err;
  EXPECT_EQ(root.versionAt(), c.installs ? "offered" : "installed");
  if (!c.installs) {
    EXPECT_EQ(testsupport::snapshotDifference(testsupport::snapshot(root.host(SystemRoot::kAppPath),
                                                                    testsupport::kMetadataOnly),
                                              before),
              "");
  }
  expectBeginsWith(afterTheVolumes(logLines(root, NoLog::kFailsTheTest), 2), c.expected);
  EXPECT_EQ(root.applicationsEntries(), (std::vector<std::string>{"OrbisaMessenger.app", "Tools"}));
  EXPECT_FALSE(fs::exists(root.host(kVolume))) << "the volume was not detached";
  EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
}

const std::vector<std::string> kInstalled{"move to temp", "copy complete"};

/// A refusal of the staged copy: after the copy, with the rollback.
std::vector<std::string> refusedAfterTheCopy(const std::string& why) {
  return {"move to temp", "Failed verify:" + why, "rollback succeed",
          "remove temp Failed:could not remove \"/Applications/OrbisaMessenger_temp.app\": No "
          "such file or directory"};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Versions,
    ::testing::Values(
        // Refused on the volume, before anything changes.
        VersionCase{"Older",
                    "5.2",
                    "5.0",
                    false,
                    {"Failed verify:the new version's CFBundleVersion \"5.0\" is older than the "
                     "installed version's \"5.2\"",
                     "\"/Volumes/OrbisaMessenger 5.2\" ejected."}},
        VersionCase{"OlderThoughLonger",
                    "5.2",
                    "5.1.9",
                    false,
                    {"Failed verify:the new version's CFBundleVersion \"5.1.9\" is older than "
                     "the installed version's \"5.2\""}},
        // A reinstall mends a damaged copy.
        VersionCase{"TheSame", "5.2", "5.2", true, kInstalled},
        VersionCase{"Newer", "5.1", "5.2", true, kInstalled},
        VersionCase{"NewerByItsNumbersNotItsLetters", "5.9", "5.10", true, kInstalled},
        VersionCase{"NewerThoughShorter", "5.1.9", "5.2", true, kInstalled},
        // Nothing to compare with.
        VersionCase{"InstalledWithoutOne", std::nullopt, "5.0", true, kInstalled},
        // Fails closed: a bundle without a version is no newer than one with.
        VersionCase{"OfferedWithoutOne", "5.2", std::nullopt, false,
                    refusedAfterTheCopy("the new version has no CFBundleVersion (the installed "
                                        "version's is \"5.2\")")}),
    [](const auto& info) { return std::string(info.param.name); });

// A version that is there but cannot be read hides whether the new one is older: refused,
// whichever side it is on, once the copy is staged (the volume's own is not what counts).
TEST(Versions, OneThatCannotBeReadRefusesTheUpdate) {
  struct Case {
    const char* name;
    bool installedSide;
    std::string info;  ///< that side's Info.plist
    std::string why;
  };
  const std::string garbled = "<plist><dict><key>CFBundleVersion</key>";
  const std::string notAString =
      testsupport::dictPlist(testsupport::plistString("CFBundleExecutable", "OrbisaMessenger") +
                             "<key>CFBundleVersion</key><integer>6</integer>");
  const Case cases[] = {
      {"installed, garbled", true, garbled,
       "Contents/Info.plist of \"/Applications/OrbisaMessenger_temp.app\": not a property list"},
      {"installed, not a string", true, notAString,
       "could not read the version of \"/Applications/OrbisaMessenger_temp.app\" (CFBundleVersion "
       "in Contents/Info.plist): not a version string"},
      {"offered, not a string", false, notAString,
       "could not read the version of \"/Applications/.OrbisaMessenger.app.updating\" "
       "(CFBundleVersion in Contents/Info.plist): not a version string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SystemRoot root;
    root.installApp("5.1");
    const fs::path source = root.hostRoot() / "image-source";
    root.writeDemoBundle(source / "OrbisaMessenger.app", "5.2");
    const fs::path spoilt =
        c.installedSide ? root.host(SystemRoot::kAppPath) : source / "OrbisaMessenger.app";
    testsupport::writeFile(spoilt / "Contents/Info.plist", c.info);
    root.makeImageOf(source, kImage, kVolumeName);

    const RunResult run = root.runUpdater();

    EXPECT_EQ(run.exitCode(), 255) << run.err;
    EXPECT_EQ(root.versionAt(), "5.1");
    expectBeginsWith(afterTheVolumes(logLines(root, NoLog::kFailsTheTest), 2),
                     refusedAfterTheCopy(c.why));
  }
}

}  // namespace
