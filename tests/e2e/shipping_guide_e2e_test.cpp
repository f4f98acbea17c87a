// The vendor's guide, docs/shipping.md, run as it stands: its `sh` blocks in order, in one
// shell, with the installed prefix and a throwaway system root, the way a vendor runs them by
// hand. The update they make must have happened, and Log.txt must be the one the guide shows;
// a guide doctored as it would go stale (a renamed tool, a wrong argument) must fail.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "items.h"
#include "lines.h"
#include "platform/linux/property_list_linux.h"
#include "process.h"
#include "product.h"
#include "temp_dir.h"
#include "updater/log_texts.h"

namespace {

namespace fs = std::filesystem;
using testsupport::kVolumePath;
using testsupport::RunResult;

constexpr const char* kNewVersion = "5.2";
/// The one block the run's Log.txt is compared with.
constexpr const char* kFullUpdateLog = "text full-update";

/// A fenced block of the guide: its info string, the line its text starts on, its text.
struct Block {
  std::string info;
  size_t line = 0;
  std::string text;
};

/// The guide's fenced blocks; a fence that is neither run (`sh`) nor marked illustrative
/// (`text`) fails the test, so that no command can slip out of the run unseen.
std::vector<Block> blocksOf(const std::string& guide) {
  std::vector<Block> blocks;
  std::optional<Block> open;
  size_t number = 0;
  std::istringstream in(guide);
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.rfind("```", 0) != 0) {
      if (open) open->text += line + "\n";
      continue;
    }
    if (open) {
      EXPECT_EQ(line, "```") << "docs/shipping.md:" << number << ": a fence inside a block";
      blocks.push_back(*open);
      open.reset();
      continue;
    }
    const std::string info = line.substr(3);
    EXPECT_TRUE(info == "sh" || info == "text" || info == kFullUpdateLog)
        << "docs/shipping.md:" << number << ": a block marked \"" << info
        << "\" is neither run (sh) nor illustrative (text)";
    open = Block{info, number + 1, ""};
  }
  EXPECT_FALSE(open.has_value()) << "docs/shipping.md: a block is never closed";
  return blocks;
}

/// The guide's shell blocks as one script; a block that fails ends it and is named.
std::string scriptOf(const std::vector<Block>& blocks) {
  std::string script =
      "set -Eeuo pipefail\n"
      "trap 'echo \"guide: the block at docs/shipping.md:$guide_line failed (status $?)\" >&2' "
      "ERR\n";
  for (const auto& block : blocks) {
    if (block.info != "sh") continue;
    script += "guide_line=" + std::to_string(block.line) + "\n" + block.text;
  }
  return script;
}

std::string guideText() {
  auto text = testsupport::readFile(SHIPPING_GUIDE);
  if (!text) ADD_FAILURE() << "cannot read " << SHIPPING_GUIDE;
  return text.value_or("");
}

/// `text` with every `from` made `to`; the test fails when there is none to doctor.
std::string doctored(std::string text, const std::string& from, const std::string& to) {
  size_t count = 0;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    ++count;
  }
  EXPECT_GT(count, 0u) << "the guide no longer holds " << from;
  return text;
}

std::optional<std::string> plistString(const fs::path& file, const std::string& key) {
  auto list = platform::linux_host::PropertyList::load(file.string(), file.string());
  if (!list) return std::nullopt;
  return list.value().root()[key].string();
}

/// One run of a guide's blocks: the prefix it installs into and the root it updates, both in a
/// folder of the test's own.
class GuideRun {
 public:
  explicit GuideRun(const std::string& guide) : blocks_(blocksOf(guide)) {
    fs::create_directories(root());
    testsupport::writeFile(dir_ / "guide.sh", scriptOf(blocks_));
    const std::string cmakeFolder = fs::path(CMAKE_COMMAND_PATH).parent_path().string();
    const char* path = std::getenv("PATH");
    run_ = testsupport::runProcess({"/bin/bash", (dir_ / "guide.sh").string()},
                                   {{"UPDATER_BUILD", UPDATER_BUILD_DIR},
                                    {"UPDATER_PREFIX", prefix().string()},
                                    {"UPDATER_SYSROOT", root().string()},
                                    {"PATH", cmakeFolder + ":" + (path ? path : "/usr/bin:/bin")}},
                                   std::chrono::seconds(90), dir_.path());
    // The relaunched application is this process's to reap once it has recorded what it got.
    EXPECT_TRUE(testsupport::reapAllChildren(std::chrono::minutes(1)));
  }

  const RunResult& run() const { return run_; }
  fs::path prefix() const { return dir_ / "prefix"; }
  fs::path root() const { return dir_ / "root"; }
  fs::path host(const std::string& inRoot) const {
    return root() / fs::path(inRoot).relative_path();
  }

  /// The guide's listing of a full update's Log.txt.
  std::string shownLog() const {
    for (const auto& block : blocks_) {
      if (block.info == kFullUpdateLog) return block.text;
    }
    ADD_FAILURE() << "the guide shows no full update's Log.txt (```" << kFullUpdateLog << ")";
    return "";
  }

  /// What says that no update happened as the guide shows it; nothing when it did.
  std::vector<std::string> updateProblems() const {
    std::vector<std::string> problems;
    const std::string log = testsupport::readFile(host("/Applications/Tools/Log.txt")).value_or("");
    if (log != shownLog()) problems.push_back("Log.txt is not the guide's:\n" + log);
    // Whatever the guide shows: a full update's end.
    const auto lines = testsupport::lines(log);
    const std::vector<std::string> end{logtext::kCopyComplete,
                                       "\"" + std::string(kVolumePath) + "\" ejected.", "", ""};
    if (lines.size() < end.size() ||
        !std::equal(end.begin(), end.end(), lines.end() - static_cast<long>(end.size()))) {
      problems.push_back("Log.txt does not end as a full update does");
    }
    const auto version = plistString(host("/Applications/OrbisaMessenger.app/Contents/Info.plist"),
                                     "CFBundleVersion");
    if (version != kNewVersion) {
      problems.push_back("the installed CFBundleVersion is " + version.value_or("(none)"));
    }
    const auto relaunched = testsupport::readFile(host("/tmp/OrbisaMessenger.arguments"));
    if (relaunched != "/bin\n") {
      problems.push_back("relaunched with " + relaunched.value_or("(no relaunch)"));
    }
    const auto entries = testsupport::entryNames(host("/Applications"));
    if (entries != std::vector<std::string>{"OrbisaMessenger.app", "Tools"}) {
      std::string names;
      for (const auto& name : entries) names += " " + name;
      problems.push_back("/Applications holds" + names);
    }
    return problems;
  }

 private:
  testsupport::TempDir dir_{fs::temp_directory_path(), "shipping-guide"};
  std::vector<Block> blocks_;
  RunResult run_;
};

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

TEST(ShippingGuide, ItsBlocksInstallSignImageAndUpdate) {
  const GuideRun guide(guideText());

  ASSERT_EQ(guide.run().exitCode(), 0) << guide.run().err;
  EXPECT_EQ(joined(guide.updateProblems()), "");
}

// The install is what a vendor ships, and only that: the bundle, with the project's version,
// and the two tools.
TEST(ShippingGuide, TheInstallIsTheBundleAndTheToolsWithTheProjectsVersion) {
  const GuideRun guide(guideText());
  ASSERT_EQ(guide.run().exitCode(), 0) << guide.run().err;

  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(guide.prefix())) {
    if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), guide.prefix()));
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files,
            (std::vector<std::string>{
                "Updater.app/Contents/Info.plist", "Updater.app/Contents/MacOS/Updater",
                "Updater.app/Contents/Resources/MainWindow.plist", "bin/codesign", "bin/hdiutil"}));
  for (const char* program :
       {"Updater.app/Contents/MacOS/Updater", "bin/codesign", "bin/hdiutil"}) {
    struct stat st {};
    ASSERT_EQ(::stat((guide.prefix() / program).c_str(), &st), 0) << program;
    EXPECT_NE(st.st_mode & S_IXUSR, 0u) << program;
  }
  for (const fs::path& plist : {guide.prefix() / "Updater.app/Contents/Info.plist",
                                fs::path(UPDATER_BUNDLE_DIR) / "Contents/Info.plist"}) {
    EXPECT_EQ(plistString(plist, "CFBundleVersion"), UPDATER_VERSION) << plist;
    EXPECT_EQ(plistString(plist, "CFBundleShortVersionString"), UPDATER_VERSION) << plist;
  }
}

/// A guide gone stale: what changes in it, and how its run must show that.
struct StaleCase {
  const char* name;
  std::string from;
  std::string to;
  bool blockFails;  ///< a block fails; otherwise the blocks run but no update is as shown
};
void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }

class StaleGuide : public ::testing::TestWithParam<StaleCase> {};

TEST_P(StaleGuide, FailsItsRun) {
  const auto& c = GetParam();
  const GuideRun guide(doctored(guideText(), c.from, c.to));

  if (c.blockFails) {
    EXPECT_NE(guide.run().exitCode(), 0);
    EXPECT_NE(guide.run().err.find("guide: the block at docs/shipping.md:"), std::string::npos)
        << guide.run().err;
  } else {
    ASSERT_EQ(guide.run().exitCode(), 0) << guide.run().err;
    EXPECT_NE(joined(guide.updateProblems()), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StaleGuide,
    ::testing::Values(StaleCase{"ARenamedTool", "hdiutil create", "diskimage create", true},
                      StaleCase{"AWrongArgument", "-srcfolder", "-source-folder", true},
                      StaleCase{"AnotherInstallLayout", "--prefix \"$UPDATER_PREFIX\"",
                                "--prefix \"$UPDATER_PREFIX/elsewhere\"", true},
                      StaleCase{"AVolumeNameTheUpdaterDoesNotLookFor",
                                "-volname \"OrbisaMessenger 5.2\"", "-volname \"Messenger 5.2\"",
                                false},
                      StaleCase{"ALogListingThatIsNotTheRuns",
                                std::string(logtext::kMoveToTemp) + "\n" + logtext::kCopyComplete,
                                logtext::kCopyComplete, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
