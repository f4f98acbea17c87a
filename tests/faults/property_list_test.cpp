// Broken property lists: the updater's own Info.plist and interface file, which stop it before
// it touches anything, and the Info.plist of the application it relaunches or sees running,
// which must never make it crash.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>

#include "files.h"
#include "lines.h"
#include "platform/linux/property_list_linux.h"
#include "plist_text.h"
#include "product.h"
#include "system_root.h"
#include "temp_dir.h"
#include "tree_snapshot.h"
#include "updater/log_texts.h"
#include "utf8.h"

namespace {

namespace fs = std::filesystem;
using testsupport::findPrefix;
using testsupport::kAppIsRunning;
using testsupport::kAppIsTerminated;
using testsupport::kImageName;
using testsupport::kMetadataOnly;
using testsupport::kVolumeName;
using testsupport::logLines;
using testsupport::RunResult;
using testsupport::snapshot;
using testsupport::snapshotDifference;
using testsupport::SystemRoot;
using testsupport::xmlPlist;

/// Arrays nested `depth` deep, as XML.
std::string deepXml(int depth) {
  std::string body;
  for (int i = 0; i < depth; ++i) body += "<array>";
  for (int i = 0; i < depth; ++i) body += "</array>";
  return xmlPlist(body);
}

void appendBigEndian(std::string& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

/// Arrays nested `depth` deep, as a binary property list: object i is an array holding
/// object i + 1, the last one is empty.
std::string deepBinary(int depth) {
  std::string out = "bplist00";
  std::vector<uint64_t> offsets;
  for (int i = 0; i < depth; ++i) {
    offsets.push_back(out.size());
    if (i + 1 < depth) {
      out += '\xA1';
      appendBigEndian(out, static_cast<uint64_t>(i) + 1, 4);
    } else {
      out += '\xA0';
    }
  }
  const uint64_t table = out.size();
  for (const auto offset : offsets) appendBigEndian(out, offset, 4);
  out += std::string(6, '\0');
  out += '\x04';  // offset size
  out += '\x04';  // reference size
  appendBigEndian(out, static_cast<uint64_t>(depth), 8);
  appendBigEndian(out, 0, 8);
  appendBigEndian(out, table, 8);
  return out;
}

/// A binary property list of `levels` arrays, each holding the next one twice: a few hundred
/// bytes that stand for 2^levels nodes once every reference is a copy of its own.
std::string expandingBinary(int levels) {
  std::string out = "bplist00";
  std::vector<uint64_t> offsets;
  for (int i = 0; i < levels; ++i) {
    offsets.push_back(out.size());
    if (i + 1 < levels) {
      out += '\xA2';
      appendBigEndian(out, static_cast<uint64_t>(i) + 1, 2);
      appendBigEndian(out, static_cast<uint64_t>(i) + 1, 2);
    } else {
      out += '\xA0';
    }
  }
  const uint64_t table = out.size();
  for (const auto offset : offsets) appendBigEndian(out, offset, 2);
  out += std::string(6, '\0');
  out += '\x02';
  out += '\x02';
  appendBigEndian(out, static_cast<uint64_t>(levels), 8);
  appendBigEndian(out, 0, 8);
  appendBigEndian(out, table, 8);
  return out;
}

/// A binary property list whose only array holds itself.
std::string cyclicBinary() {
  std::string out = "bplist00";
  out += '\xA1';
  out += '\x00';
  out += '\x08';  // offset table: object 0 at 8
  out += std::string(6, '\0');
  out += '\x01';
  out += '\x01';
  appendBigEndian(out, 1, 8);
  appendBigEndian(out, 0, 8);
  appendBigEndian(out, 10, 8);
  return out;
}

constexpr int kDeep = 200000;

std::string infoWithMainFile(const std::string& value) {
  return xmlPlist(
      "<dict><key>CFBundleExecutable</key><string>Updater</string>"
      "<key>NSMainNibFile</key>" +
      value + "</dict>");
}

std::string interfaceWith(const std::string& controller,
                          const std::string& delegate = "AppDelegate") {
  return xmlPlist("<dict><key>delegate</key><string>" + delegate +
                  "</string><key>window</key><dict><key>contentViewController</key><dict>" +
                  controller + "</dict></dict></dict>");
}

const std::string kView =
    "<key>views</key><array><dict><key>class</key><string>ProgressIndicator</string>"
    "<key>identifier</key><string>progress</string></dict></array>";
const std::string kOutlet =
    "<key>outlets</key><dict><key>progressBar</key><string>progress</string></dict>";

// ---- The updater's own bundle ----

struct OwnBundleCase {
  const char* name;
  const char* file;  ///< "Info.plist" or "Resources/MainWindow.plist", in Contents
  std::string content;
  enum class Kind { content, missing, folder, pipe, endless } kind = Kind::content;
  std::string line = {};  ///< the line on standard error, where the case pins it
};
void PrintTo(const OwnBundleCase& c, std::ostream* os) { *os << c.name; }

class OwnBundle : public ::testing::TestWithParam<OwnBundleCase> {};

TEST_P(OwnBundle, RefusesToStartWithOneLineAndTouchesNothing) {
  const auto& c = GetParam();
  SystemRoot root;
  root.installApp("5.1");
  root.writeDemoBundle(root.hostRoot() / "old-copy", "5.1");
  root.makeUpdateImage(kImageName, kVolumeName, "5.2");
  const fs::path file = root.host(SystemRoot::kBase) / "Updater.app/Contents" / c.file;
  fs::remove(file);
  if (c.kind == OwnBundleCase::Kind::content) testsupport::writeFile(file, c.content);
  if (c.kind == OwnBundleCase::Kind::folder) fs::create_directories(file / "inside");
  // Opening a pipe without a writer blocks; reading a device like this one never ends.
  if (c.kind == OwnBundleCase::Kind::pipe) {
    ASSERT_EQ(mkfifo(file.c_str(), 0644), 0);
  }
  if (c.kind == OwnBundleCase::Kind::endless) fs::create_symlink("/dev/zero", file);
  const auto before = snapshot(root.hostRoot(), kMetadataOnly);

  const RunResult run = root.runUpdater({}, {}, std::chrono::seconds(30));

  ASSERT_FALSE(run.timedOut);
  ASSERT_FALSE(run.signaled) << "ended by signal " << run.status << "\n" << run.err;
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.status, 255);
  const auto err = testsupport::lines(run.err);
  ASSERT_EQ(err.size(), 1u) << run.err;
  EXPECT_EQ(err[0].rfind("Updater: ", 0), 0u) << err[0];
  if (!c.line.empty()) {
    EXPECT_EQ(err[0], c.line);
  }
  // Names from the files are escaped: nothing in the line could drive the terminal.
  EXPECT_EQ(testsupport::findLineControl(run.err, true), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(snapshotDifference(snapshot(root.hostRoot(), kMetadataOnly), before), "");
  EXPECT_FALSE(root.relaunchArguments().has_value());
}

using K = OwnBundleCase::Kind;

INSTANTIATE_TEST_SUITE_P(
    Cases, OwnBundle,
    ::testing::Values(
        OwnBundleCase{"InfoMissing", "Info.plist", "", K::missing},
        OwnBundleCase{"InfoIsAFolder", "Info.plist", "", K::folder},
        OwnBundleCase{"InfoIsAPipe", "Info.plist", "", K::pipe},
        OwnBundleCase{"InfoLeadsToAnEndlessDevice", "Info.plist", "", K::endless},
        OwnBundleCase{"InfoEmpty", "Info.plist", ""},
        OwnBundleCase{"InfoGarbage", "Info.plist",
                      std::string("\x00\x01\x02 not a property list", 23)},
        OwnBundleCase{"InfoTruncated", "Info.plist",
                      infoWithMainFile("<string>MainWindow</string>").substr(0, 150)},
        OwnBundleCase{"InfoNotADictionary", "Info.plist",
                      xmlPlist("<array><string>MainWindow</string></array>")},
        OwnBundleCase{"InfoWithoutMainFile", "Info.plist", xmlPlist("<dict/>")},
        OwnBundleCase{"MainFileNotAString", "Info.plist", infoWithMainFile("<integer>7</integer>")},
        OwnBundleCase{"MainFileEmpty", "Info.plist", infoWithMainFile("<string></string>")},
        OwnBundleCase{"MainFileClimbsOut", "Info.plist",
                      infoWithMainFile("<string>../../../Log</string>")},
        OwnBundleCase{"MainFileMissing", "Info.plist",
                      infoWithMainFile("<string>NoSuchWindow</string>")},
        OwnBundleCase{"MainFileWithLineFeeds", "Info.plist",
                      infoWithMainFile("<string>No\nSuch\nWindow</string>")},
        OwnBundleCase{"MainFileWithTerminalControls", "Info.plist",
                      infoWithMainFile("<string>Main\x1B]0;pwned\x07\x1B[2J\xC2\x85"
                                       "forged\xE2\x80\xAE</string>"),
                      K::content,
                      "Updater: could not read the interface file "
                      "Main\\x1B]0;pwned\\x07\\x1B[2J\\u{0085}forged\\u{202E}.plist: No such "
                      "file or directory"},
        OwnBundleCase{"InfoNestedDeepAsXml", "Info.plist", deepXml(kDeep)},
        OwnBundleCase{"InfoNestedDeepAsBinary", "Info.plist", deepBinary(kDeep)},
        OwnBundleCase{"InfoHoldsItself", "Info.plist", cyclicBinary()},
        OwnBundleCase{"InfoExpandsToBillionsOfNodes", "Info.plist", expandingBinary(40)},
        OwnBundleCase{"InterfaceMissing", "Resources/MainWindow.plist", "", K::missing},
        OwnBundleCase{"InterfaceIsAFolder", "Resources/MainWindow.plist", "", K::folder},
        OwnBundleCase{"InterfaceIsAPipe", "Resources/MainWindow.plist", "", K::pipe},
        OwnBundleCase{"InterfaceLeadsToAnEndlessDevice", "Resources/MainWindow.plist", "",
                      K::endless},
        OwnBundleCase{"InterfaceGarbage", "Resources/MainWindow.plist", "<<<>>> &&&"},
        OwnBundleCase{"InterfaceNotADictionary", "Resources/MainWindow.plist",
                      xmlPlist("<string>x</string>")},
        OwnBundleCase{"InterfaceWithoutWindow", "Resources/MainWindow.plist",
                      xmlPlist("<dict><key>delegate</key><string>AppDelegate</string></dict>")},
        OwnBundleCase{"UnknownDelegate", "Resources/MainWindow.plist",
                      interfaceWith("<key>class</key><string>ViewController</string>", "Nobody")},
        OwnBundleCase{
            "UnknownDelegateWithLineFeeds", "Resources/MainWindow.plist",
            interfaceWith("<key>class</key><string>ViewController</string>", "No\nbody\r\n"),
            K::content,
            "Updater: the interface file names an unknown delegate \"No\\nbody\\r\\n\": not usable "
            "as the main window"},
        OwnBundleCase{"UnknownController", "Resources/MainWindow.plist",
                      interfaceWith("<key>class</key><string>Nobody</string>")},
        OwnBundleCase{
            "UnknownView", "Resources/MainWindow.plist",
            interfaceWith("<key>class</key><string>ViewController</string><key>views</key>"
                          "<array><dict><key>class</key><string>Button</string></dict></array>")},
        OwnBundleCase{"OutletNamesNoView", "Resources/MainWindow.plist",
                      interfaceWith("<key>class</key><string>ViewController</string>" + kOutlet)},
        OwnBundleCase{
            "OutletNamesAnotherView", "Resources/MainWindow.plist",
            interfaceWith(
                "<key>class</key><string>ViewController</string>" + kView +
                "<key>outlets</key><dict><key>progressBar</key><string>other</string></dict>")},
        OwnBundleCase{"InterfaceNestedDeepAsXml", "Resources/MainWindow.plist", deepXml(kDeep)},
        OwnBundleCase{"InterfaceNestedDeepAsBinary", "Resources/MainWindow.plist",
                      deepBinary(kDeep)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The application's Info.plist ----

struct TargetCase {
  const char* name;
  void (*spoil)(const fs::path& bundle);
  bool expectRelaunch;
};
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

void writeInfo(const fs::path& bundle, const std::string& text) {
  testsupport::writeFile(bundle / "Contents/Info.plist", text);
}
void garbageInfo(const fs::path& b) { writeInfo(b, "garbage \xff\xfe"); }
void emptyInfo(const fs::path& b) { writeInfo(b, ""); }
void deepXmlInfo(const fs::path& b) { writeInfo(b, deepXml(kDeep)); }
void deepBinaryInfo(const fs::path& b) { writeInfo(b, deepBinary(kDeep)); }
void cyclicInfo(const fs::path& b) { writeInfo(b, cyclicBinary()); }
void expandingInfo(const fs::path& b) { writeInfo(b, expandingBinary(40)); }
void infoIsAFolder(const fs::path& b) {
  fs::remove(b / "Contents/Info.plist");
  fs::create_directories(b / "Contents/Info.plist/x");
}
void infoIsAPipe(const fs::path& b) {
  fs::remove(b / "Contents/Info.plist");
  ASSERT_EQ(mkfifo((b / "Contents/Info.plist").c_str(), 0644), 0);
}
void infoLeadsToAnEndlessDevice(const fs::path& b) {
  fs::remove(b / "Contents/Info.plist");
  fs::create_symlink("/dev/zero", b / "Contents/Info.plist");
}
// A whole bundle's Info.plist, padded with white space to one byte more than a reader takes.
void infoOverTheLimit(const fs::path& b) {
  const std::string head =
      xmlPlist("<dict><key>CFBundleExecutable</key><string>OrbisaMessenger</string></dict>");
  writeInfo(b, head + std::string(
                          platform::linux_host::PropertyList::kMaxFileSize + 1 - head.size(), ' '));
}
// Costs no disk: anyone may leave one in a bundle of theirs.
void hugeSparseInfo(const fs::path& b) {
  writeInfo(b, "");
  fs::resize_file(b / "Contents/Info.plist", uint64_t{3} << 30);
}
void executableMissing(const fs::path& b) {
  writeInfo(b, xmlPlist("<dict><key>CFBundleExecutable</key><string>Nope</string></dict>"));
}
void executableClimbsOut(const fs::path& b) {
  // From Contents/MacOS, far enough up to leave any root: the host's own program.
  writeInfo(b,
            xmlPlist("<dict><key>CFBundleExecutable</key><string>"
                     "../../../../../../../../../../../../../../../../bin/true</string></dict>"));
}
void executableIsAFolder(const fs::path& b) {
  writeInfo(b, xmlPlist("<dict><key>CFBundleExecutable</key><string>Sub</string></dict>"));
  fs::create_directories(b / "Contents/MacOS/Sub");
}

class TargetInfo : public ::testing::TestWithParam<TargetCase> {};

// A new version whose Info.plist is broken is no whole bundle: it is refused like a failed copy
// and the installed version stays, whole, and is relaunched.
TEST_P(TargetInfo, ANewVersionWithItIsRefusedAndTheInstalledOneStays) {
  const auto& c = GetParam();
  SystemRoot root;
  root.installApp("5.1");
  const auto installed = snapshot(root.host(SystemRoot::kAppPath), testsupport::kContentsOnly);
  const fs::path source = root.hostRoot() / "new-source";
  root.writeDemoBundle(source / "OrbisaMessenger.app", "5.2");
  c.spoil(source / "OrbisaMessenger.app");
  root.makeImageOf(source, kImageName, kVolumeName);

  const RunResult run = root.runUpdater({}, {}, std::chrono::seconds(30));

  ASSERT_FALSE(run.timedOut);
  ASSERT_FALSE(run.signaled) << "ended by signal " << run.status << "\n" << run.err;
  EXPECT_EQ(run.status, 255) << run.err;
  EXPECT_EQ(snapshotDifference(
                snapshot(root.host(SystemRoot::kAppPath), testsupport::kContentsOnly), installed),
            "");
  const auto log = logLines(root);
  const size_t failed = findPrefix(log, logtext::kFailedCopy);
  ASSERT_NE(failed, std::string::npos) << run.out;
  EXPECT_NE(log[failed].find("not an application bundle"), std::string::npos) << log[failed];
  ASSERT_LT(failed + 1, log.size());
  EXPECT_EQ(log[failed + 1], logtext::kRollbackSucceed);
  EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
  EXPECT_EQ(root.applicationsEntries(), (std::vector<std::string>{"OrbisaMessenger.app", "Tools"}));
}

// An installed version whose Info.plist is broken is relaunched all the same, from its
// executable or the bundle's own name; when there is none, the failed open is logged.
TEST_P(TargetInfo, TheInstalledVersionWithItIsRelaunchedAsFarAsItCanBe) {
  const auto& c = GetParam();
  SystemRoot root;
  root.installApp("5.1");
  c.spoil(root.host(SystemRoot::kAppPath));

  const RunResult run = root.runUpdater({}, {}, std::chrono::seconds(30));

  ASSERT_FALSE(run.timedOut);
  ASSERT_FALSE(run.signaled) << "ended by signal " << run.status << "\n" << run.err;
  EXPECT_EQ(run.status, 255) << run.err;
  const auto log = logLines(root);
  if (c.expectRelaunch) {
    EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
    EXPECT_EQ(findPrefix(log, logtext::kOpenFailed), std::string::npos);
  } else {
    EXPECT_FALSE(root.relaunchArguments().has_value());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().rfind(logtext::kOpenFailed, 0), 0u) << run.out;
    EXPECT_EQ(testsupport::lines(run.out).back(), log.back());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TargetInfo,
    ::testing::Values(
        // Without a readable executable name, the bundle's own name stands in for it.
        TargetCase{"Garbage", garbageInfo, true}, TargetCase{"Empty", emptyInfo, true},
        TargetCase{"NestedDeepAsXml", deepXmlInfo, true},
        TargetCase{"NestedDeepAsBinary", deepBinaryInfo, true},
        TargetCase{"HoldsItself", cyclicInfo, true}, TargetCase{"IsAFolder", infoIsAFolder, true},
        TargetCase{"ExpandsToBillionsOfNodes", expandingInfo, true},
        TargetCase{"LargerThanAReaderTakes", infoOverTheLimit, true},
        TargetCase{"IsAPipe", infoIsAPipe, true},
        TargetCase{"LeadsToAnEndlessDevice", infoLeadsToAnEndlessDevice, true},
        TargetCase{"ExecutableMissing", executableMissing, false},
        // A path is no executable name: the bundle's own name stands in for it.
        TargetCase{"ExecutableClimbsOut", executableClimbsOut, true},
        TargetCase{"ExecutableIsAFolder", executableIsAFolder, false}),
    [](const auto& info) { return std::string(info.param.name); });

/// What a run may take of memory, in KiB: the updater's budget is 16 MiB, the program and its
/// libraries aside; a file read whole would take more than any row here holds.
constexpr long kRunMemoryKiB = 256L * 1024;

// The installed version is the running account's or another's: an Info.plist of gigabytes in it
// is not read, and the version is relaunched by its bundle's name.
TEST(InstalledWithAHugeInfo, IsRelaunchedByItsNameWithoutReadingIt) {
  SystemRoot root;
  root.installApp("5.1");
  hugeSparseInfo(root.host(SystemRoot::kAppPath));

  const RunResult run = root.runUpdater({}, {}, std::chrono::seconds(30));

  ASSERT_FALSE(run.timedOut);
  ASSERT_FALSE(run.signaled) << "ended by signal " << run.status << "\n" << run.err;
  EXPECT_EQ(run.status, 255) << run.err;
  EXPECT_LT(run.peakMemoryKiB, kRunMemoryKiB);
  EXPECT_EQ(findPrefix(logLines(root), logtext::kOpenFailed), std::string::npos);
  EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
}

class RunningWithBrokenInfo : public ::testing::TestWithParam<TargetCase> {};

TEST_P(RunningWithBrokenInfo, AnotherRunningApplicationDoesNotStopTheUpdate) {
  const auto& c = GetParam();
  SystemRoot root;
  root.installApp("5.1");
  root.makeUpdateImage(kImageName, kVolumeName, "5.2");
  // Another application of the desktop, running while the updater looks for ours.
  const fs::path other = root.host("/Applications/Other.app");
  fs::create_directories(other / "Contents/MacOS");
  fs::copy_file(DEMO_APP_BINARY, other / "Contents/MacOS/Other");
  c.spoil(other);
  const auto running =
      root.startApp(other / "Contents/MacOS/Other", 60, root.hostRoot() / "other.arguments");

  const RunResult run = root.runUpdater({}, {}, std::chrono::seconds(30));

  ASSERT_FALSE(run.timedOut);
  ASSERT_FALSE(run.signaled) << "ended by signal " << run.status << "\n" << run.err;
  EXPECT_EQ(run.status, 255) << run.err;
  EXPECT_LT(run.peakMemoryKiB, kRunMemoryKiB);
  EXPECT_EQ(logLines(root).front(), kAppIsTerminated);
  EXPECT_EQ(root.versionAt(), "5.2");
  EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunningWithBrokenInfo,
    ::testing::Values(TargetCase{"Garbage", garbageInfo, true},
                      TargetCase{"NestedDeepAsXml", deepXmlInfo, true},
                      TargetCase{"NestedDeepAsBinary", deepBinaryInfo, true},
                      TargetCase{"HoldsItself", cyclicInfo, true},
                      TargetCase{"ExpandsToBillionsOfNodes", expandingInfo, true},
                      TargetCase{"IsAFolder", infoIsAFolder, true},
                      TargetCase{"IsAPipe", infoIsAPipe, true},
                      TargetCase{"LeadsToAnEndlessDevice", infoLeadsToAnEndlessDevice, true},
                      TargetCase{"HugeAndSparse", hugeSparseInfo, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct LinkCase {
  const char* name;
  bool climbing;  ///< a link that climbs out with "..", else an absolute one
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class RunningBehindALink : public ::testing::TestWithParam<LinkCase> {};

// Another application of the desktop whose Info.plist is a link to a file outside the root
// that names it OrbisaMessenger (a file only root may change, say): the link leads no further
// than the root, so that file never holds the update up.
TEST_P(RunningBehindALink, AFileOutsideTheRootDoesNotNameIt) {
  const auto& c = GetParam();
  SystemRoot root;
  root.installApp("5.1");
  root.makeUpdateImage(kImageName, kVolumeName, "5.2");
  const testsupport::TempDir outside;
  const fs::path named = outside / "Info.plist";
  testsupport::writeFile(named, xmlPlist("<dict><key>CFBundleName</key>"
                                         "<string>OrbisaMessenger</string></dict>"));
  const fs::path other = root.host("/Applications/Other.app");
  fs::create_directories(other / "Contents/MacOS");
  fs::copy_file(DEMO_APP_BINARY, other / "Contents/MacOS/Other");
  std::string up;
  for (const auto& part : other / "Contents") {
    if (part != "/") up += "../";
  }
  fs::create_symlink(c.climbing ? up + named.relative_path().string() : named.string(),
                     other / "Contents/Info.plist");
  const auto running =
      root.startApp(other / "Contents/MacOS/Other", 60, root.hostRoot() / "other.arguments");

  const RunResult run = root.runUpdater({}, {}, std::chrono::seconds(30));

  ASSERT_FALSE(run.timedOut);
  ASSERT_FALSE(run.signaled) << "ended by signal " << run.status << "\n" << run.err;
  EXPECT_EQ(run.status, 255) << run.err;
  const auto log = logLines(root);
  ASSERT_FALSE(log.empty()) << run.out;
  EXPECT_EQ(log.front(), kAppIsTerminated);
  EXPECT_EQ(findPrefix(log, kAppIsRunning), std::string::npos) << run.out;
  EXPECT_EQ(root.versionAt(), "5.2");
  EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, RunningBehindALink,
                         ::testing::Values(LinkCase{"Absolute", false}, LinkCase{"Climbing", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
