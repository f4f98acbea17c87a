// Bundles deeper than any descriptor limit or path length allows at once: the copy, the check,
// the flush and the removals work folder by folder within a few descriptors, under the usual
// limit of 1,024 open files, whatever the depth.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "files.h"
#include "lines.h"
#include "platform/posix/file_descriptor.h"
#include "process.h"
#include "product.h"
#include "system_root.h"
#include "updater/log_texts.h"

namespace {

namespace fs = std::filesystem;
using platform::posix::ScopedFd;
using testsupport::kImageName;
using testsupport::kVolumeAppPath;
using testsupport::kVolumePath;
using testsupport::RunResult;
using testsupport::SystemRoot;

/// Makes `depth` nested folders named `name` below `top`, folder by folder through descriptors
/// (a path that long cannot be made in one call), with a file "bottom.txt" holding `content` in
/// the last one.
void makeChain(const fs::path& top, int depth, const std::string& name,
               const std::string& content) {
  fs::create_directories(top);
  ScopedFd folder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(folder.get(), name.c_str(), 0755), 0) << "level " << i;
    folder.reset(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
  }
  ScopedFd file(
      ::openat(folder.get(), "bottom.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_TRUE(file.valid());
  ASSERT_EQ(platform::posix::writeAll(file.get(), content), 0);
}

/// How deep the chain of `name` below `top` goes, and what its bottom file holds.
std::pair<int, std::string> readChain(const fs::path& top, const std::string& name) {
  ScopedFd folder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int depth = 0;
  while (folder.valid()) {
    ScopedFd next(
        ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) break;
    folder = std::move(next);
    ++depth;
  }
  std::string content;
  if (folder.valid()) {
    ScopedFd file(::openat(folder.get(), "bottom.txt", O_RDONLY | O_CLOEXEC));
    char buffer[256];
    const ssize_t n = file.valid() ? ::read(file.get(), buffer, sizeof buffer) : -1;
    if (n > 0) content.assign(buffer, static_cast<size_t>(n));
  }
  return {depth, content};
}

struct DeepCase {
  const char* name;
  int depth;
  const char* folderName;  ///< each level's name: its length sets how long the path gets
  bool inNewVersion;       ///< else in the installed version, which is set aside and removed
};
void PrintTo(const DeepCase& c, std::ostream* os) { *os << c.name; }

class DeepBundle : public ::testing::TestWithParam<DeepCase> {};

TEST_P(DeepBundle, IsCopiedAndRemovedWithinTheUsualDescriptorLimit) {
  const auto& c = GetParam();
  SystemRoot root;
  root.installApp("5.1");
  // The new version sits in a volume folder of its own, as an attached image would: the disk
  // image tool is not what is tested here.
  const fs::path newApp = root.host(kVolumeAppPath);
  root.writeDemoBundle(newApp, "5.2");
  const fs::path where =
      (c.inNewVersion ? newApp : root.host(SystemRoot::kAppPath)) / "Contents/Resources/deep";
  makeChain(where, c.depth, c.folderName, c.inNewVersion ? "new bottom" : "old bottom");
  if (HasFatalFailure()) return;
  testsupport::writeFile(root.host(SystemRoot::kDownload) / kImageName, "not an image");
  root.attachPrints(kVolumePath);

  auto env = root.environment();
  const RunResult run = testsupport::runProcess(
      {"/usr/bin/prlimit", "--nofile=1024:1024", root.updaterExecutable().string()}, env,
      std::chrono::seconds(120));

  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode(), 255) << run.err;
  const auto log = testsupport::logLines(root);
  EXPECT_NE(testsupport::findPrefix(log, logtext::kCopyComplete), std::string::npos) << run.out;
  EXPECT_EQ(root.versionAt(), "5.2");
  if (c.inNewVersion) {
    const auto [depth, content] =
        readChain(root.host(SystemRoot::kAppPath) / "Contents/Resources/deep", c.folderName);
    EXPECT_EQ(depth, c.depth);
    EXPECT_EQ(content, "new bottom");
  }
  // The set-aside bundle went after the relaunch, however deep it was.
  EXPECT_EQ(root.applicationsEntries(), (std::vector<std::string>{"OrbisaMessenger.app", "Tools"}))
      << run.out;
  EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeepBundle,
    ::testing::Values(DeepCase{"SixHundredLevelsInTheNewVersion", 600, "d", true},
                      DeepCase{"ElevenHundredLevelsInTheInstalledVersion", 1100, "d", false},
                      // Paths past what one call takes (4,096 bytes): 1,500 levels of 9 bytes.
                      DeepCase{"PathsLongerThanOneCallTakes", 1500, "deep-deep", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
