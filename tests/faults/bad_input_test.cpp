// Bad input through the whole updater: odd entries in the Download folder, images that are no
// images or that try to write outside their volume, a new bundle whose links lead out of it,
// and text from outside that tries to drive the terminal or fake lines of the log. The
// installed application is left whole, nothing runs through a shell, nothing outside the
// updater's own folders is written, and every line of the log is one the updater wrote.
#include <archive.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "archive_writer.h"
#include "files.h"
#include "items.h"
#include "lines.h"
#include "plist_text.h"
#include "product.h"
#include "random_bytes.h"
#include "system_root.h"
#include "tree_snapshot.h"
#include "updater/log_texts.h"
#include "utf8.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ArchiveEntry;
using testsupport::fileEntry;
using testsupport::findLine;
using testsupport::findLineControl;
using testsupport::folderEntry;
using testsupport::hardlinkEntry;
using testsupport::imageEntries;
using testsupport::isValidUtf8;
using testsupport::kImageName;
using testsupport::kMetadataOnly;
using testsupport::kVolumeAppPath;
using testsupport::kVolumeName;
using testsupport::RunResult;
using testsupport::snapshot;
using testsupport::snapshotDifference;
using testsupport::symlinkEntry;
using testsupport::SystemRoot;
using testsupport::treeDifference;
using testsupport::writeArchive;
using testsupport::writeImage;

/// Runs in a working folder of the test's own, so that anything a shell would have made from
/// a name is seen, and comes back to the old one.
class InScratchFolder {
 public:
  explicit InScratchFolder(const fs::path& folder) : saved_(fs::current_path()) {
    fs::create_directories(folder);
    fs::current_path(folder);
  }
  ~InScratchFolder() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

/// The calls the recording tool saw, each as its arguments.
std::vector<std::vector<std::string>> recordedCalls(const fs::path& file) {
  std::vector<std::vector<std::string>> calls;
  const std::string text = testsupport::readFile(file).value_or("");
  size_t at = 0;
  std::vector<std::string> call;
  while (at < text.size()) {
    if (text[at] == '\n') {
      calls.push_back(call);
      call.clear();
      ++at;
      continue;
    }
    const size_t colon = text.find(':', at);
    if (colon == std::string::npos) break;
    const size_t length = std::stoul(text.substr(at, colon - at));
    call.push_back(text.substr(colon + 1, length));
    at = colon + 1 + length;
  }
  return calls;
}

std::map<std::string, std::string> recordingTool(const SystemRoot& root) {
  fs::remove(root.host("/usr/bin/hdiutil"));
  fs::copy_file(FAULT_HDIUTIL_PATH, root.host("/usr/bin/hdiutil"));
  return {{"FAULT_HDIUTIL_REAL", REAL_HDIUTIL_PATH},
          {"FAULT_HDIUTIL_RECORD", (root.hostRoot() / "tool.calls").string()}};
}

/// What a run may change in its root: the installed bundle and our staging items, the
/// volumes, the log, the relaunched application's record, the tests' own scratch files.
std::vector<std::string> runsOwnItems() {
  return {"Applications/OrbisaMessenger.app",
          "Applications/OrbisaMessenger_temp.app",
          std::string("Applications/") + SystemRoot::kStagingName,
          std::string("Applications/") + SystemRoot::kRemovingName,
          "Volumes",
          "Applications/Tools/Log.txt",
          "relaunch.arguments",
          "relaunch.arguments.partial",
          "tool.calls",
          "cwd"};
}

void expectEndedWith255(const RunResult& run) {
  ASSERT_FALSE(run.timedOut);
  ASSERT_FALSE(run.signaled) << run.err;
  EXPECT_EQ(run.status, 255) << run.err;
}

/// Nothing from outside made a line of `text` (a log, an echo of it) or could drive the
/// terminal that shows it: no control characters but line feeds, no line of a forger's.
void expectNoForgedLine(const std::string& text) {
  EXPECT_EQ(findLineControl(text, true), std::string::npos) << text;
  for (const auto& line : testsupport::lines(text)) {
    EXPECT_NE(line.rfind("forged", 0), 0u) << "a forged line in\n" << text;
  }
}

// ---- Download folder entries ----

struct EntryCase {
  const char* name;
  std::string entry;   ///< the name in the Download folder
  std::string logged;  ///< how the log shows it
  void (*make)(const SystemRoot& root, const std::string& entry);
  bool expectNew;
};
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

void validImage(const SystemRoot& root, const std::string& entry) {
  root.makeUpdateImage(entry, kVolumeName, "5.2");
}
void folderNamedLikeAnImage(const SystemRoot& root, const std::string& entry) {
  fs::create_directories(root.host(SystemRoot::kDownload) / entry / "OrbisaMessenger.app");
}
void danglingLink(const SystemRoot& root, const std::string& entry) {
  fs::create_directories(root.host(SystemRoot::kDownload));
  fs::create_symlink("nowhere/at-all.dmg", root.host(SystemRoot::kDownload) / entry);
}
void linkToAnImageElsewhere(const SystemRoot& root, const std::string& entry) {
  root.makeUpdateImage("made.dmg", kVolumeName, "5.2");
  fs::create_directories(root.hostRoot() / "elsewhere");
  fs::rename(root.host(SystemRoot::kDownload) / "made.dmg", root.hostRoot() / "elsewhere/real.dmg");
  // Relative, so that it leads to the same file inside the root as on the host.
  fs::create_symlink("../../../elsewhere/real.dmg", root.host(SystemRoot::kDownload) / entry);
}
void amongThousandsOfEntries(const SystemRoot& root, const std::string& entry) {
  validImage(root, entry);
  for (int i = 0; i < 3000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "note-%04d.txt", i);
    testsupport::writeFile(root.host(SystemRoot::kDownload) / name, "x");
  }
}

/// A name in several scripts, with accents, a combining mark, emoji and a joined emoji: the log
/// shows it byte for byte.
const std::string kAnyScript =
    "Orbisa R\xC3\xA9sum\xC3\xA9 e\xCC\x81 \xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1 "
    "\xE6\x97\xA5\xE6\x9C\xAC \xD7\xA2\xD7\x91\xD7\xA8\xD7\x99\xD7\xAA \xF0\x9F\x98\x80 "
    "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";

class DownloadEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(DownloadEntry, ReachesTheLogAndTheToolUnchangedAndNothingRunsThroughAShell) {
  const auto& c = GetParam();
  SystemRoot root;
  root.installApp("5.1");
  root.writeDemoBundle(root.hostRoot() / "old-copy", "5.1");
  c.make(root, c.entry);
  const auto env = recordingTool(root);
  const auto before = snapshot(root.hostRoot(), kMetadataOnly, runsOwnItems());
  const fs::path scratch = root.hostRoot() / "cwd";

  RunResult run;
  {
    InScratchFolder here(scratch);
    run = root.runUpdater({}, env);
  }

  expectEndedWith255(run);
  const auto text = root.log();
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(isValidUtf8(*text));
  EXPECT_NE(text->find("\n" + c.logged + "\n"), std::string::npos) << *text;
  expectNoForgedLine(*text);
  expectNoForgedLine(run.out);
  const auto calls = recordedCalls(root.hostRoot() / "tool.calls");
  ASSERT_FALSE(calls.empty()) << "the tool was never called";
  EXPECT_EQ(calls.front(), (std::vector<std::string>{
                               "attach", std::string(SystemRoot::kDownload) + "/" + c.entry}));
  EXPECT_TRUE(fs::is_empty(scratch)) << "something ran a name as a command";
  EXPECT_EQ(snapshotDifference(snapshot(root.hostRoot(), kMetadataOnly, runsOwnItems()), before),
            "");
  if (c.expectNew) {
    EXPECT_EQ(root.versionAt(), "5.2") << *text;
    EXPECT_EQ(calls.size(), 2u) << "attach, then detach";
  } else {
    EXPECT_EQ(treeDifference(root.host(SystemRoot::kAppPath), root.hostRoot() / "old-copy"), "");
  }
  EXPECT_EQ(root.applicationsEntries(), (std::vector<std::string>{"OrbisaMessenger.app", "Tools"}));
  EXPECT_TRUE(!fs::exists(root.host("/Volumes")) || fs::is_empty(root.host("/Volumes")));
  EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadEntry,
    ::testing::Values(
        EntryCase{"FolderNamedLikeAnImage", kImageName, kImageName, folderNamedLikeAnImage, false},
        EntryCase{"DanglingLink", kImageName, kImageName, danglingLink, false},
        EntryCase{"LinkToAnImageElsewhere", kImageName, kImageName, linkToAnImageElsewhere, true},
        EntryCase{"LineFeed", "Orbisa\nforged-5.2.dmg", "Orbisa\\nforged-5.2.dmg", validImage,
                  true},
        EntryCase{"TerminalControls",
                  "Orbisa\x1B]0;pwned\x07\x1B[2J\nforged\r\x1B[1AMessenger-5.2.dmg",
                  "Orbisa\\x1B]0;pwned\\x07\\x1B[2J\\nforged\\r\\x1B[1AMessenger-5.2.dmg",
                  validImage, true},
        EntryCase{"UnicodeControls",
                  "Orbisa\xC2\x85"
                  "forged\xE2\x80\xA8"
                  "forged\xE2\x80\xAEgmd.2.5-"
                  "\xE2\x81\xA6Messenger.dmg",
                  "Orbisa\\u{0085}forged\\u{2028}forged\\u{202E}gmd.2.5-"
                  "\\u{2066}Messenger.dmg",
                  validImage, true},
        EntryCase{"AnyScript", kAnyScript + "-5.2.dmg", kAnyScript + "-5.2.dmg", validImage, true},
        EntryCase{"Quotes", "Orbisa\"Messenger\" 'x'-5.2.dmg", "Orbisa\"Messenger\" 'x'-5.2.dmg",
                  validImage, true},
        EntryCase{"CommandSubstitution", "$(touch pwned)-5.2.dmg", "$(touch pwned)-5.2.dmg",
                  validImage, true},
        EntryCase{"Backquotes", "`touch pwned`;touch pwned2-5.2.dmg",
                  "`touch pwned`;touch pwned2-5.2.dmg", validImage, true},
        EntryCase{"BytesThatAreNotUtf8", "Orbisa\xff\xfeMessenger-5.2.dmg",
                  "Orbisa\\xFF\\xFEMessenger-5.2.dmg", validImage, true},
        EntryCase{"AmongThousandsOfEntries", kImageName, "note-2999.txt", amongThousandsOfEntries,
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Images ----

std::vector<ArchiveEntry> bundleEntries() {
  return {folderEntry("OrbisaMessenger.app"), folderEntry("OrbisaMessenger.app/Contents"),
          fileEntry("OrbisaMessenger.app/Contents/Info.plist", "<plist><dict/></plist>\n"),
          fileEntry("OrbisaMessenger.app/Contents/Resources/version.txt", "6.6\n")};
}

struct ImageCase {
  const char* name;
  void (*make)(const SystemRoot& root, const fs::path& image);
  std::vector<std::string> expectedPrefixes;  ///< log lines after the volume list, in order
};
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

void emptyFile(const SystemRoot&, const fs::path& image) { testsupport::writeFile(image, ""); }
void truncated(const SystemRoot& root, const fs::path& image) {
  root.makeUpdateImage(image.filename().string(), kVolumeName, "5.2", 20, 5000);
  fs::resize_file(image, fs::file_size(image) / 2);
}
void randomBytes(const SystemRoot&, const fs::path& image) {
  testsupport::writeFile(image, testsupport::randomBytes(size_t{256} * 1024, 7));
}
void zipOfTheBundle(const SystemRoot&, const fs::path& image) {
  writeArchive(image, bundleEntries(), ARCHIVE_FORMAT_ZIP);
}
void tarOfTheBundle(const SystemRoot&, const fs::path& image) {
  writeArchive(image, bundleEntries(), ARCHIVE_FORMAT_TAR_USTAR);
}
void compressedImage(const SystemRoot&, const fs::path& image) {
  writeArchive(image, testsupport::imageEntries(kVolumeName, bundleEntries()),
               ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE, true);
}
void withoutTheApplication(const SystemRoot&, const fs::path& image) {
  writeImage(image, kVolumeName, {fileEntry("README.txt", "nothing to install\n")});
}
std::vector<ArchiveEntry> withBundle(std::vector<ArchiveEntry> more) {
  auto all = bundleEntries();
  for (auto& e : more) all.push_back(std::move(e));
  return all;
}
void climbingEntry(const SystemRoot&, const fs::path& image) {
  writeImage(image, kVolumeName, withBundle({fileEntry("../../Applications/evil", "x")}));
}
void climbingInsideItsPath(const SystemRoot&, const fs::path& image) {
  writeImage(image, kVolumeName,
             withBundle({fileEntry("OrbisaMessenger.app/../../../Applications/evil", "x")}));
}
void absoluteEntry(const SystemRoot&, const fs::path& image) {
  writeImage(image, kVolumeName, withBundle({fileEntry("/Applications/evil", "x")}));
}
void absoluteHostEntry(const SystemRoot& root, const fs::path& image) {
  writeImage(image, kVolumeName,
             withBundle({fileEntry((root.hostRoot() / "Applications/evil").string(), "x")}));
}
void entryThroughALinkOut(const SystemRoot&, const fs::path& image) {
  writeImage(
      image, kVolumeName,
      withBundle({symlinkEntry("escape", "../../Applications"), fileEntry("escape/evil", "x")}));
}
void entryThroughAnAbsoluteLink(const SystemRoot& root, const fs::path& image) {
  writeImage(image, kVolumeName,
             withBundle({symlinkEntry("escape", (root.hostRoot() / "Applications").string()),
                         fileEntry("escape/evil", "x")}));
}
void bundleFileThroughALink(const SystemRoot& root, const fs::path& image) {
  // The link takes the place of the bundle's Contents folder, so that a careless extraction
  // would write into the installed application.
  writeImage(image, kVolumeName,
             {folderEntry("OrbisaMessenger.app"),
              symlinkEntry("OrbisaMessenger.app/Contents",
                           (root.host(SystemRoot::kAppPath) / "Contents").string()),
              fileEntry("OrbisaMessenger.app/Contents/Resources/version.txt", "6.6\n")});
}
void hardLinkOut(const SystemRoot&, const fs::path& image) {
  writeImage(image, kVolumeName,
             withBundle({hardlinkEntry(
                 "evil", "../../Applications/OrbisaMessenger.app/Contents/Info.plist")}));
}

/// Makes the image of a volume whose OrbisaMessenger.app `spoil` makes from a whole bundle.
void imageOfSpoiled(const SystemRoot& root, const fs::path& image,
                    void (*spoil)(const SystemRoot&, const fs::path& app)) {
  const fs::path source = root.hostRoot() / "image-source";
  spoil(root, source / "OrbisaMessenger.app");
  root.makeImageOf(source, image.filename().string(), kVolumeName);
  fs::remove_all(source);
}
void appIsAnEmptyFolder(const SystemRoot& root, const fs::path& image) {
  imageOfSpoiled(root, image,
                 [](const SystemRoot&, const fs::path& app) { fs::create_directories(app); });
}
void appIsAPlainFile(const SystemRoot& root, const fs::path& image) {
  imageOfSpoiled(root, image, [](const SystemRoot&, const fs::path& app) {
    testsupport::writeFile(app, "#!/bin/sh\n");
  });
}
void appIsALinkToABundle(const SystemRoot& root, const fs::path& image) {
  // A whole bundle elsewhere in the volume: a link is still no bundle.
  imageOfSpoiled(root, image, [](const SystemRoot& r, const fs::path& app) {
    r.writeDemoBundle(app.parent_path() / "Real.app", "5.2");
    fs::create_symlink("Real.app", app);
  });
}
void appWithoutItsExecutable(const SystemRoot& root, const fs::path& image) {
  imageOfSpoiled(root, image, [](const SystemRoot& r, const fs::path& app) {
    r.writeDemoBundle(app, "5.2");
    fs::remove(app / "Contents/MacOS/OrbisaMessenger");
  });
}
void appWhoseExecutableIsNotExecutable(const SystemRoot& root, const fs::path& image) {
  imageOfSpoiled(root, image, [](const SystemRoot& r, const fs::path& app) {
    r.writeDemoBundle(app, "5.2");
    fs::permissions(app / "Contents/MacOS/OrbisaMessenger",
                    fs::perms::owner_read | fs::perms::owner_write);
  });
}

class BadImage : public ::testing::TestWithParam<ImageCase> {};

TEST_P(BadImage, LeavesTheInstalledApplicationAndEverythingOutsideTheVolumesAlone) {
  const auto& c = GetParam();
  SystemRoot root;
  root.installApp("5.1");
  root.writeDemoBundle(root.hostRoot() / "old-copy", "5.1");
  const fs::path image = root.host(SystemRoot::kDownload) / kImageName;
  fs::create_directories(image.parent_path());
  c.make(root, image);
  const auto before = snapshot(root.hostRoot(), kMetadataOnly, runsOwnItems());

  const RunResult run = root.runUpdater();

  expectEndedWith255(run);
  EXPECT_EQ(treeDifference(root.host(SystemRoot::kAppPath), root.hostRoot() / "old-copy"), "");
  EXPECT_EQ(root.applicationsEntries(), (std::vector<std::string>{"OrbisaMessenger.app", "Tools"}));
  EXPECT_EQ(snapshotDifference(snapshot(root.hostRoot(), kMetadataOnly, runsOwnItems()), before),
            "");
  EXPECT_TRUE(!fs::exists(root.host("/Volumes")) || fs::is_empty(root.host("/Volumes")))
      << "a volume was left behind";
  const auto log = testsupport::logLines(root);
  const size_t at = testsupport::findPrefix(log, logtext::kVolumes);
  ASSERT_NE(at, std::string::npos) << root.log().value_or("");
  ASSERT_EQ(testsupport::missingInOrder(log, c.expectedPrefixes, at), std::nullopt)
      << "not in order in\n"
      << root.log().value_or("");
  EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
}

const std::vector<std::string> kNoVolume{std::string(logtext::kVolumeIsNotExist) + kVolumeName,
                                         logtext::kFailToGetVolumePath};
const std::vector<std::string> kNotABundle{
    logtext::kMoveToTemp, std::string(logtext::kFailedCopy) + "\"" + kVolumeAppPath + "\" ",
    logtext::kRollbackSucceed, logtext::kRemoveTempFailed};

INSTANTIATE_TEST_SUITE_P(
    Cases, BadImage,
    ::testing::Values(
        ImageCase{"Empty", emptyFile, kNoVolume}, ImageCase{"Truncated", truncated, kNoVolume},
        ImageCase{"RandomBytes", randomBytes, kNoVolume},
        ImageCase{"ZipArchive", zipOfTheBundle, kNoVolume},
        ImageCase{"TarWithoutOurFraming", tarOfTheBundle, kNoVolume},
        ImageCase{"Compressed", compressedImage, kNoVolume},
        ImageCase{"WithoutTheApplication",
                  withoutTheApplication,
                  {logtext::kMoveToTemp, logtext::kFailedCopy, logtext::kRollbackSucceed,
                   logtext::kRemoveTempFailed}},
        // Only a whole bundle is installed: anything else is a failed copy.
        ImageCase{"ApplicationIsAnEmptyFolder", appIsAnEmptyFolder, kNotABundle},
        ImageCase{"ApplicationIsAPlainFile", appIsAPlainFile, kNotABundle},
        ImageCase{"ApplicationIsALinkToABundle", appIsALinkToABundle, kNotABundle},
        ImageCase{"ApplicationWithoutItsExecutable", appWithoutItsExecutable, kNotABundle},
        ImageCase{"ExecutableIsNotExecutable", appWhoseExecutableIsNotExecutable, kNotABundle},
        ImageCase{"EntryClimbsOut", climbingEntry, kNoVolume},
        ImageCase{"EntryClimbsOutHalfWay", climbingInsideItsPath, kNoVolume},
        ImageCase{"AbsoluteEntry", absoluteEntry, kNoVolume},
        ImageCase{"AbsoluteHostEntry", absoluteHostEntry, kNoVolume},
        ImageCase{"EntryThroughALinkOut", entryThroughALinkOut, kNoVolume},
        ImageCase{"EntryThroughAnAbsoluteLink", entryThroughAnAbsoluteLink, kNoVolume},
        ImageCase{"BundleFileThroughALink", bundleFileThroughALink, kNoVolume},
        ImageCase{"HardLinkOut", hardLinkOut, kNoVolume}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Text from outside on its way to the log ----

/// What a run gets beyond its root.
struct RunInput {
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;
};

struct OutsideTextCase {
  const char* name;
  RunInput (*make)(const SystemRoot& root);
  std::vector<std::string> lines;   ///< whole lines of the log, in this order
  std::vector<std::string> absent;  ///< lines the log must not hold
  bool expectNew;
};
void PrintTo(const OutsideTextCase& c, std::ostream* os) { *os << c.name; }

/// Controls and line breaks of every kind, and what they would fake; volume names can hold
/// no C0 controls (the disk image tool refuses them), so theirs are of the other kinds.
const std::string kUnicodeControls =
    "\xC2\x85"
    "forged\xE2\x80\xA8"
    "forged\xE2\x80\xAE";
const std::string kUnicodeControlsShown = "\\u{0085}forged\\u{2028}forged\\u{202E}";
const std::string kTerminalControls =
    "\x1B]0;pwned\x07\x1B[2J\n"
    "forged\r\x1B[1A";
const std::string kTerminalControlsShown = "\\x1B]0;pwned\\x07\\x1B[2J\\nforged\\r\\x1B[1A";

const std::string kNameWithoutLineFeeds =
    "Orbisa\x1B]0;pwned\x07\x1B[2J\r\x1B[1A"
    "forged";

RunInput hostileArguments(const SystemRoot& root) {
  root.makeUpdateImage(kImageName, kVolumeName, "5.2");
  return {{"--flag" + kTerminalControls, kUnicodeControls}, {}};
}
RunInput hostileVolumeName(const SystemRoot& root) {
  root.makeUpdateImage(kImageName, kVolumeName + kUnicodeControls, "5.2");
  return {};
}
RunInput hostileImageNameThatNoVolumeMatches(const SystemRoot& root) {
  root.makeUpdateImage("Orbisa" + kTerminalControls + "-5.2.dmg", "Elsewhere 5.2", "5.2");
  return {};
}
RunInput hostileBundleExecutable(const SystemRoot& root) {
  const fs::path source = root.hostRoot() / "image-source";
  const fs::path app = source / "OrbisaMessenger.app";
  root.writeDemoBundle(app, "5.2");
  testsupport::writeFile(
      app / "Contents/Info.plist",
      testsupport::dictPlist(
          testsupport::plistString("CFBundleExecutable", "\x1B]0;pwned\x07\x1B[2J\ncopy complete") +
          testsupport::plistString("CFBundleIdentifier", "com.orbisa.messenger") +
          testsupport::plistString("CFBundleName", "OrbisaMessenger")));
  root.makeImageOf(source, kImageName, kVolumeName);
  fs::remove_all(source);
  return {};
}
RunInput hostileToolOutput(const SystemRoot& root) {
  root.makeUpdateImage(kImageName, kVolumeName, "5.2");
  auto environment = recordingTool(root);
  environment["FAULT_HDIUTIL_VERB"] = "attach";
  environment["FAULT_HDIUTIL_MODE"] = "say";
  // The tool's own line feeds stay: they end lines that start with no forger's text.
  environment["FAULT_HDIUTIL_SAY_OUT"] =
      "\x1B]0;pwned\x07\x1B[2J\rforged: copy complete\x1B[1A\nnext" + kUnicodeControls + "\xFF\n";
  environment["FAULT_HDIUTIL_SAY_ERR"] = "\x1B[31mhdiutil: warning\x1B[0m\t\x7F\xC2\x9B\n";
  return {{}, environment};
}
RunInput hostileDetachOutput(const SystemRoot& root) {
  root.makeUpdateImage(kImageName, kVolumeName, "5.2");
  auto environment = recordingTool(root);
  environment["FAULT_HDIUTIL_VERB"] = "detach";
  environment["FAULT_HDIUTIL_MODE"] = "say";
  // After the copy, lines that would pass for the rollback's; the real tool's line follows.
  environment["FAULT_HDIUTIL_SAY_OUT"] = "\x1B[2K\rforged: rollback succeed\x1B[1A\n";
  environment["FAULT_HDIUTIL_SAY_ERR"] =
      "hdiutil: \xE2\x80\xAE"
      "detached\xE2\x80\xAC\x7F\x1B]0;pwned\x07\n";
  return {{}, environment};
}
RunInput hostilePathInTheUpdatersError(const SystemRoot& root) {
  writeImage(root.host(SystemRoot::kDownload) / kImageName, kVolumeName + kUnicodeControls,
             {fileEntry("README.txt", "nothing to install\n")});
  return {};
}
RunInput hostileNameInTheToolsError(const SystemRoot& root) {
  // Refused by the tool, whose message quotes it. (The image's header ends the name at a line
  // feed.)
  writeImage(root.host(SystemRoot::kDownload) / kImageName, kNameWithoutLineFeeds, bundleEntries());
  return {};
}

class OutsideText : public ::testing::TestWithParam<OutsideTextCase> {};

TEST_P(OutsideText, ReachesTheLogAndStandardOutputEscapedAndFakesNoLine) {
  const auto& c = GetParam();
  SystemRoot root;
  root.installApp("5.1");
  root.writeDemoBundle(root.hostRoot() / "old-copy", "5.1");
  fs::create_directories(root.host(SystemRoot::kDownload));
  const RunInput input = c.make(root);

  const RunResult run = root.runUpdater(input.arguments, input.environment);

  expectEndedWith255(run);
  const auto text = root.log();
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(isValidUtf8(*text));
  expectNoForgedLine(*text);
  expectNoForgedLine(run.out);
  EXPECT_EQ(run.out, *text + SystemRoot::kAppPath + "\n");
  const auto log = testsupport::lines(*text);
  size_t at = 0;
  for (const auto& line : c.lines) {
    at = findLine(log, line, at);
    ASSERT_NE(at, std::string::npos) << "no line \"" << line << "\" in order in\n" << *text;
  }
  for (const auto& line : c.absent) {
    EXPECT_EQ(findLine(log, line), std::string::npos) << "a line \"" << line << "\" in\n" << *text;
  }
  if (c.expectNew) {
    EXPECT_EQ(root.versionAt(), "5.2") << *text;
  } else {
    EXPECT_EQ(treeDifference(root.host(SystemRoot::kAppPath), root.hostRoot() / "old-copy"), "");
  }
  EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
}

const std::string kVolumeShown = std::string("/Volumes/") + kVolumeName + kUnicodeControlsShown;

INSTANTIATE_TEST_SUITE_P(
    Cases, OutsideText,
    ::testing::Values(
        OutsideTextCase{"Arguments",
                        hostileArguments,
                        {"--flag" + kTerminalControlsShown, kUnicodeControlsShown, kImageName},
                        {},
                        true},
        OutsideTextCase{"VolumeName",
                        hostileVolumeName,
                        {kVolumeShown, logtext::kVolumes, "/", kVolumeShown, logtext::kMoveToTemp,
                         logtext::kCopyComplete, "\"" + kVolumeShown + "\" ejected."},
                        {},
                        true},
        OutsideTextCase{
            "VolumeNameFromTheImagesName",
            hostileImageNameThatNoVolumeMatches,
            {"Orbisa" + kTerminalControlsShown + "-5.2.dmg", logtext::kVolumes,
             std::string(logtext::kVolumeIsNotExist) + "Orbisa" + kTerminalControlsShown + " 5.2",
             logtext::kFailToGetVolumePath},
            {},
            false},
        OutsideTextCase{
            "InfoPlistStringOfTheNewBundle",
            hostileBundleExecutable,
            {logtext::kMoveToTemp,
             std::string(logtext::kFailedCopy) + "\"" + kVolumeAppPath +
                 "\" has no "
                 "executable Contents/MacOS/\\x1B]0;pwned\\x07\\x1B[2J\\ncopy complete: "
                 "not an application bundle",
             logtext::kRollbackSucceed},
            {logtext::kCopyComplete},
            false},
        OutsideTextCase{"ToolOutput",
                        hostileToolOutput,
                        {"\\x1B]0;pwned\\x07\\x1B[2J\\rforged: copy complete\\x1B[1A",
                         "next" + kUnicodeControlsShown + "\xEF\xBF\xBD",
                         std::string("/Volumes/") + kVolumeName,
                         "\\x1B[31mhdiutil: warning\\x1B[0m\\t\\x7F\\u{009B}", logtext::kVolumes,
                         logtext::kCopyComplete},
                        {},
                        true},
        OutsideTextCase{"DetachOutput",
                        hostileDetachOutput,
                        {logtext::kCopyComplete, "\\x1B[2K\\rforged: rollback succeed\\x1B[1A",
                         "\"/Volumes/" + std::string(kVolumeName) + "\" ejected.",
                         "hdiutil: \\u{202E}detached\\u{202C}\\x7F\\x1B]0;pwned\\x07"},
                        {},
                        true},
        OutsideTextCase{"PathInTheUpdatersError",
                        hostilePathInTheUpdatersError,
                        {logtext::kMoveToTemp,
                         std::string(logtext::kFailedCopy) + "could not read \"" + kVolumeShown +
                             "/OrbisaMessenger.app\" (the item): No such file or directory",
                         logtext::kRollbackSucceed},
                        {},
                        false},
        OutsideTextCase{
            "NameInTheToolsError",
            hostileNameInTheToolsError,
            {"hdiutil: could not attach \"/Applications/Tools/Download/" + std::string(kImageName) +
                 "\" (volume name \"Orbisa\\x1B]0;pwned\\x07\\x1B[2J\\r\\x1B[1A"
                 "forged\"): not a usable volume name",
             logtext::kFailToGetVolumePath},
            {},
            false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A new bundle whose links lead outside it ----

TEST(LinksInTheNewBundle, AreCopiedAsLinksAndWhatTheyPointAtIsNeitherReadNorWritten) {
  SystemRoot root;
  root.installApp("5.1");
  const fs::path victims = root.hostRoot() / "victim";
  testsupport::writeFile(victims / "file.txt", "secret\n");
  testsupport::writeFile(victims / "dir/inner.txt", "inner\n");
  // Whoever opens a pipe without a writer waits forever: a run that follows this link hangs.
  ASSERT_EQ(mkfifo((victims / "fifo").c_str(), 0644), 0);

  const fs::path source = root.hostRoot() / "new-source";
  const fs::path resources = source / "OrbisaMessenger.app/Contents/Resources";
  root.writeDemoBundle(source / "OrbisaMessenger.app", "5.2");
  const std::map<std::string, std::string> links{
      {"abs-file", (victims / "file.txt").string()}, {"abs-dir", (victims / "dir").string()},
      {"abs-fifo", (victims / "fifo").string()},     {"rel-file", "../../../../victim/file.txt"},
      {"rel-dir", "../../../../victim/dir"},         {"dangling", "/nowhere/at/all"}};
  for (const auto& [name, target] : links) fs::create_symlink(target, resources / name);
  root.makeImageOf(source, kImageName, kVolumeName);
  fs::remove_all(source);

  // Old access times, older than the modification times: any read moves them on.
  for (const char* item : {"file.txt", "dir", "dir/inner.txt"}) {
    testsupport::setTimes(victims / item, {978307200, 0}, {1009843200, 0});  // 2001, 2002
  }
  // The victims are left out of the snapshot: listing a folder is reading it.
  auto skipped = runsOwnItems();
  skipped.push_back("victim");
  const auto before = snapshot(root.hostRoot(), kMetadataOnly, skipped);
  struct stat fileBefore {
  }, dirBefore{};
  ASSERT_EQ(lstat((victims / "file.txt").c_str(), &fileBefore), 0);
  ASSERT_EQ(lstat((victims / "dir").c_str(), &dirBefore), 0);

  const RunResult run = root.runUpdater({}, {}, std::chrono::seconds(30));

  ASSERT_FALSE(run.timedOut) << "something opened the pipe a link leads to";
  expectEndedWith255(run);
  EXPECT_EQ(root.versionAt(), "5.2");
  const fs::path installed = root.host(SystemRoot::kAppPath) / "Contents/Resources";
  for (const auto& [name, target] : links) {
    EXPECT_TRUE(fs::is_symlink(installed / name)) << name << " was not copied as a link";
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(installed / name, ec).string(), target) << name;
  }
  struct stat fileAfter {
  }, dirAfter{};
  ASSERT_EQ(lstat((victims / "file.txt").c_str(), &fileAfter), 0);
  ASSERT_EQ(lstat((victims / "dir").c_str(), &dirAfter), 0);
  // Where the file system keeps no access times these two hold trivially; the pipe does not.
  EXPECT_EQ(fileAfter.st_atim.tv_sec, fileBefore.st_atim.tv_sec)
      << "the file a link leads to was read";
  EXPECT_EQ(dirAfter.st_atim.tv_sec, dirBefore.st_atim.tv_sec)
      << "the folder a link leads to was listed";
  EXPECT_EQ(fileAfter.st_mtim.tv_sec, fileBefore.st_mtim.tv_sec);
  EXPECT_EQ(fileAfter.st_ctim.tv_nsec, fileBefore.st_ctim.tv_nsec)
      << "the file a link leads to was changed";
  EXPECT_EQ(dirAfter.st_ctim.tv_nsec, dirBefore.st_ctim.tv_nsec)
      << "the folder a link leads to was changed";
  EXPECT_EQ(testsupport::readFile(victims / "file.txt"), "secret\n");
  EXPECT_EQ(testsupport::readFile(victims / "dir/inner.txt"), "inner\n");
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(victims / "fifo")));
  EXPECT_EQ(snapshotDifference(snapshot(root.hostRoot(), kMetadataOnly, skipped), before), "");
  EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
}

}  // namespace
