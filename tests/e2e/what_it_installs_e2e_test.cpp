// What a run installs: only from the volume its own attach reported, and never an older version
// than the one installed. The built updater run for real in a throwaway system root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "items.h"
#include "lines.h"
#include "linux/as_nobody.h"
#include "plist_text.h"
#include "product.h"
#include "system_root.h"
#include "tree_snapshot.h"
#include "updater/log_texts.h"

namespace {

namespace fs = std::filesystem;
using testsupport::findLine;
using testsupport::kImageName;
using testsupport::kVolumeAppPath;
using testsupport::kVolumeName;
using testsupport::kVolumePath;
using testsupport::logLines;
using testsupport::NoLog;
using testsupport::RunResult;
using testsupport::SystemRoot;

/// The log's lines after the listing of the mounted volumes ("volumes : " and a line each).
std::vector<std::string> afterTheVolumes(const std::vector<std::string>& log,
                                         size_t mountedVolumes) {
  const size_t listing = findLine(log, logtext::kVolumes);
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
  root.writeDemoBundle(root.host(kVolumeAppPath), "5.2");
  testsupport::writeFile(root.host(SystemRoot::kDownload) / kImageName, "not an image");
  root.attachPrints(c.output);

  const RunResult run = root.runUpdater();

  EXPECT_EQ(run.exitCode(), 255) << run.err;
  const auto after = afterTheVolumes(logLines(root, NoLog::kFailsTheTest), 2);
  if (c.installs) {
    EXPECT_EQ(root.versionAt(), "5.2");
    expectBeginsWith(after, {logtext::kMoveToTemp, logtext::kCopyComplete});
  } else {
    EXPECT_EQ(root.versionAt(), "5.1");
    EXPECT_EQ(after,
              (std::vector<std::string>{std::string(logtext::kVolumeIsNotExist) + kVolumeName,
                                        logtext::kFailToGetVolumePath}));
    EXPECT_TRUE(fs::exists(root.host(kVolumeAppPath))) << "detached or changed";
  }
  EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AttachOutput,
    ::testing::Values(AttachOutputCase{"ItsPath", kVolumePath, true},
                      AttachOutputCase{"ThePlatformsLines",
                                       std::string("/dev/disk4\tGUID_partition_scheme\t\n"
                                                   "/dev/disk4s1\tApple_HFS\t") +
                                           kVolumePath,
                                       true},
                      AttachOutputCase{"NoMountPoint", "/dev/disk4\tGUID_partition_scheme\t",
                                       false},
                      AttachOutputCase{"Nothing", "", false},
                      AttachOutputCase{"AnotherVolume", "/Volumes/Elsewhere", false},
                      // A path that only holds the volume's: not the same volume.
                      AttachOutputCase{"APathInsideIt",
                                       std::string(kVolumePath) + "/OrbisaMessenger.app", false}),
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
  ASSERT_EQ(attached.out, std::string(kVolumePath) + "\n");
  fs::remove(root.host(SystemRoot::kDownload) / "Old.dmg");
}

void anotherAccountsVolume(const SystemRoot& root) {
  // A volume of someone else's under that name, with a version that would pass any check of
  // versions: newer than the one in the image.
  root.writeDemoBundle(root.host(kVolumeAppPath), "5.3");
  ASSERT_EQ(::lchown(root.host(kVolumePath).c_str(), testsupport::kNobody, testsupport::kNobody),
            0);
  for (const auto& e : fs::recursive_directory_iterator(root.host(kVolumePath))) {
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
  root.makeUpdateImage(kImageName, kVolumeName, "5.2");
  c.mount(root);
  if (HasFatalFailure()) return;
  const auto before = testsupport::snapshot(root.host(kVolumePath), testsupport::kMetadataOnly);

  const RunResult run = root.runUpdater();

  EXPECT_EQ(run.exitCode(), 255) << run.err;
  EXPECT_EQ(root.versionAt(), "5.2");
  const auto log = logLines(root, NoLog::kFailsTheTest);
  const std::string own = std::string(kVolumePath) + " 1";
  EXPECT_NE(findLine(log, own), std::string::npos) << "the attach made no volume of its own";
  expectBeginsWith(afterTheVolumes(log, 3),
                   {logtext::kMoveToTemp, logtext::kCopyComplete, "\"" + own + "\" ejected."});
  EXPECT_FALSE(fs::exists(root.host(own)));
  EXPECT_EQ(testsupport::snapshotDifference(
                testsupport::snapshot(root.host(kVolumePath), testsupport::kMetadataOnly), before),
            "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MountedBefore,
    ::testing::Values(MountedBeforeCase{"AnOlderImageOpened", anOlderImageOpened},
                      MountedBeforeCase{"AnotherAccountsVolume", anotherAccountsVolume}),
    [](const auto& info) { return std::string(info.param.name); });

/// A volume and the version of the bundle in it.
struct VolumeOf {
  std::string name;
  std::string version;
};

/// Which of the volumes an image's attach makes is installed from, by name.
struct LookupCase {
  const char* name;
  std::vector<VolumeOf> volumes;  ///< what the attach reports, in this order
  /// The one volume, made by the tool from the image; else each made by hand and reported.
  bool fromTheImage;
  std::string chosen;  ///< the volume installed from
};
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class VolumeLookup : public ::testing::TestWithParam<LookupCase> {};

// The image's name, its extension dropped and each '-' made a space, is looked for first in
// the paths of the volumes the attach reported; only when none holds it, the application's
// name.
TEST_P(VolumeLookup, TheImagesNameComesFirstThenTheApplications) {
  const auto& c = GetParam();
  SystemRoot root;
  root.installApp("5.1");
  const std::string image = "Update-5.2.dmg";
  if (c.fromTheImage) {
    root.makeUpdateImage(image, c.volumes[0].name, c.volumes[0].version);
  } else {
    std::string reported;
    for (const auto& volume : c.volumes) {
      root.writeDemoBundle(root.host("/Volumes/" + volume.name) / "OrbisaMessenger.app",
                           volume.version);
      reported += (reported.empty() ? "/Volumes/" : "\n/Volumes/") + volume.name;
    }
    testsupport::writeFile(root.host(SystemRoot::kDownload) / image, "not an image");
    root.attachPrints(reported);
  }
  const auto chosen = std::find_if(c.volumes.begin(), c.volumes.end(),
                                   [&](const VolumeOf& v) { return v.name == c.chosen; });
  ASSERT_NE(chosen, c.volumes.end());

  const RunResult run = root.runUpdater();

  EXPECT_EQ(run.exitCode(), 255) << run.err;
  EXPECT_EQ(root.versionAt(), chosen->version);
  const auto after = afterTheVolumes(logLines(root, NoLog::kFailsTheTest), 1 + c.volumes.size());
  expectBeginsWith(after, {logtext::kMoveToTemp, logtext::kCopyComplete});
  // The volume installed from is the one detached: the tool names it on one stream or the
  // other (a volume made by hand it refuses to detach).
  ASSERT_GE(after.size(), 4u);
  EXPECT_NE((after[2] + after[3]).find("\"/Volumes/" + c.chosen + "\""), std::string::npos)
      << after[2] << "\n"
      << after[3];
  EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VolumeLookup,
    ::testing::Values(
        // No "OrbisaMessenger" in it: only the image's name, with its '-' made a space, finds it.
        LookupCase{"ByTheImagesName", {{"Update 5.2", "5.2"}}, true, "Update 5.2"},
        // Each name would find a volume of its own: the image's name is tried first, though
        // the application's volume comes first in the list.
        LookupCase{"TheImagesNameBeforeTheApplications",
                   {{"OrbisaMessenger 5.3", "5.3"}, {"Update 5.2", "5.2"}},
                   false,
                   "Update 5.2"},
        LookupCase{"TheApplicationsNameWhenTheImagesFindsNothing",
                   {{"OrbisaMessenger", "5.3"}},
                   false,
                   "OrbisaMessenger"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The image

/// An entry of the Download folder: an image of a bundle of `version` in a volume `volume`, or
/// a plain file when it has no version.
struct DownloadEntryOf {
  std::string name;
  std::optional<std::string> version;
  std::string volume;
};

struct ImageChoiceCase {
  const char* name;
  std::vector<DownloadEntryOf> entries;  ///< in byte order, as the folder is listed
  std::string installed;                 ///< the version installed
};
void PrintTo(const ImageChoiceCase& c, std::ostream* os) { *os << c.name; }

class ImageChoice : public ::testing::TestWithParam<ImageChoiceCase> {};

// The first entry of the Download folder whose name holds ".dmg" is the image, whatever else is
// there; only it is attached.
TEST_P(ImageChoice, TheFirstEntryWhoseNameHoldsDmgIsTheImage) {
  const auto& c = GetParam();
  SystemRoot root;
  root.installApp("5.1");
  std::vector<std::string> names;
  for (const auto& entry : c.entries) {
    if (entry.version) {
      root.makeUpdateImage(entry.name, entry.volume, *entry.version);
    } else {
      testsupport::writeFile(root.host(SystemRoot::kDownload) / entry.name, "notes\n");
    }
    names.push_back(entry.name);
  }

  const RunResult run = root.runUpdater();

  EXPECT_EQ(run.exitCode(), 255) << run.err;
  EXPECT_EQ(root.versionAt(), c.installed);
  const auto log = logLines(root, NoLog::kFailsTheTest);
  // After the waiting, the Download folder and the updater's path: every entry, listed.
  ASSERT_GE(log.size(), 3 + names.size());
  EXPECT_EQ(
      std::vector<std::string>(log.begin() + 3, log.begin() + 3 + static_cast<long>(names.size())),
      names);
  expectBeginsWith(afterTheVolumes(log, 2), {logtext::kMoveToTemp, logtext::kCopyComplete});
  EXPECT_TRUE(!fs::exists(root.host("/Volumes")) || fs::is_empty(root.host("/Volumes")))
      << "a volume left attached";
  EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImageChoice,
    ::testing::Values(
        ImageChoiceCase{"TheFirstOfTwoImages",
                        {{kImageName, "5.2", kVolumeName},
                         {"OrbisaMessenger-5.3.dmg", "5.3", "OrbisaMessenger 5.3"}},
                        "5.2"},
        // A file that is no image, and an image whose name says ".DMG": neither is taken.
        ImageChoiceCase{"AfterEntriesThatAreNoImages",
                        {{"Notes.txt", std::nullopt, ""},
                         {"OrbisaMessenger-5.3.DMG", "5.3", "OrbisaMessenger 5.3"},
                         {"Update-5.2.dmg", "5.2", "Update 5.2"}},
                        "5.2"},
        // ".dmg" anywhere in the name, not only at its end.
        ImageChoiceCase{"ANameThatHoldsDmgInside",
                        {{"OrbisaMessenger-5.3.dmg.part", "5.3", "OrbisaMessenger 5.3"},
                         {"OrbisaMessenger-5.4.dmg", "5.4", "OrbisaMessenger 5.4"}},
                        "5.3"}),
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
  root.makeImageOf(source, kImageName, kVolumeName);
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
  EXPECT_FALSE(fs::exists(root.host(kVolumePath))) << "the volume was not detached";
  EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
}

const std::vector<std::string> kInstalled{logtext::kMoveToTemp, logtext::kCopyComplete};

/// A refusal of the staged copy: after the copy, with the rollback.
std::vector<std::string> refusedAfterTheCopy(const std::string& why) {
  return {logtext::kMoveToTemp, logtext::kFailedVerify + why, logtext::kRollbackSucceed,
          std::string(logtext::kRemoveTempFailed) +
              "could not remove \"/Applications/OrbisaMessenger_temp.app\": No "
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
                    {std::string(logtext::kFailedVerify) +
                         "the new version's CFBundleVersion \"5.0\" is older than the "
                         "installed version's \"5.2\"",
                     "\"" + std::string(kVolumePath) + "\" ejected."}},
        VersionCase{"OlderThoughLonger",
                    "5.2",
                    "5.1.9",
                    false,
                    {std::string(logtext::kFailedVerify) +
                     "the new version's CFBundleVersion \"5.1.9\" is older than "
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
    root.makeImageOf(source, kImageName, kVolumeName);

    const RunResult run = root.runUpdater();

    EXPECT_EQ(run.exitCode(), 255) << run.err;
    EXPECT_EQ(root.versionAt(), "5.1");
    expectBeginsWith(afterTheVolumes(logLines(root, NoLog::kFailsTheTest), 2),
                     refusedAfterTheCopy(c.why));
  }
}

}  // namespace
