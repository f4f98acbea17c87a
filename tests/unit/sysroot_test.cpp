// The mapping between paths inside the system root and host paths.
#include "platform/linux/sysroot_linux.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "process_root.h"
#include "temp_dir.h"

namespace {

namespace sysroot = platform::linux_host::sysroot;

TEST(SysrootTest, HostRootIsTheFolderNamedByTheEnvironment) {
  const auto root = sysroot::hostRoot();
  ASSERT_TRUE(root.ok()) << root.error().localizedDescription();
  EXPECT_EQ(root.value(), testsupport::processRoot());
}

TEST(SysrootTest, ToHostPutsAbsolutePathsInsideTheRoot) {
  const std::string& r = testsupport::processRoot();
  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"/", r},
      {"/Applications/X.app", r + "/Applications/X.app"},
      {"/Applications/X.app/", r + "/Applications/X.app"},
      {"//Applications//X.app", r + "/Applications/X.app"},
      {"/a/./b/../c", r + "/a/c"},
      {"/..", r},
      {"/../../etc/passwd", r + "/etc/passwd"},
      {"/a/../../../etc", r + "/etc"},
      {"/Volumes/App 3.0/..", r + "/Volumes"},
      // Relative paths are relative to the working folder and are not mapped.
      {"relative/x", "relative/x"},
      {"../up", "../up"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(sysroot::toHost(c.path), c.expected);
  }
}

TEST(SysrootTest, FromHostGivesThePathInsideTheRootOrNothing) {
  const std::string& r = testsupport::processRoot();
  struct Case {
    std::string host;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {r, "/"},
      {r + "/", "/"},
      {r + "/Applications/X.app", "/Applications/X.app"},
      {r + "/a/../b", "/b"},
      {r + "/..", std::nullopt},
      {r + "/../x", std::nullopt},
      // A sibling whose name starts with the root's name is outside.
      {r + "2", std::nullopt},
      {r + "2/x", std::nullopt},
      {r + "-other/Applications", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"/", std::nullopt},
      {"relative/x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(sysroot::fromHost(c.host), c.expected);
  }
}

TEST(SysrootTest, FromHostUndoesToHost) {
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},
      {"/Applications/X.app", "/Applications/X.app"},
      {"/Volumes/App 3.0/X.app/Contents", "/Volumes/App 3.0/X.app/Contents"},
      {"/a/b/../c/", "/a/c"},
      {"/../../etc/passwd", "/etc/passwd"},
  };
  for (const auto& [path, folded] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(sysroot::fromHost(sysroot::toHost(path)), folded);
  }
}

// A link with ".." in it asks the kernel to make sure the walk up did not escape the root; it
// answers "try again" when a rename anywhere on the machine raced the walk. Runs of tests and
// other programs rename all the time, so that answer must never reach the caller as a failure.
TEST(SysrootTest, ALinkUpAndAcrossOpensWhileOthersRenameElsewhere) {
  testsupport::RootTempDir dir;
  const std::string target = dir.path() + "/opt/X.app";
  const std::string link = dir.path() + "/Applications/X.app";
  std::filesystem::create_directories(testsupport::hostPath(target));
  std::filesystem::create_directories(testsupport::hostPath(dir.path() + "/Applications"));
  std::filesystem::create_symlink("../opt/X.app", testsupport::hostPath(link));

  testsupport::TempDir elsewhere;
  const std::string a = (elsewhere / "a").string();
  const std::string b = (elsewhere / "b").string();
  std::filesystem::create_directory(a);
  std::atomic<bool> stop{false};
  std::thread renamer([&] {
    while (!stop.load()) {
      (void)std::rename(a.c_str(), b.c_str());
      (void)std::rename(b.c_str(), a.c_str());
    }
  });
  int failures = 0;
  std::string firstFailure;
  for (int i = 0; i < 20000; ++i) {
    auto opened = sysroot::open(link, O_PATH | O_DIRECTORY);
    if (!opened && failures++ == 0) firstFailure = opened.error().localizedDescription();
  }
  stop = true;
  renamer.join();
  EXPECT_EQ(failures, 0) << firstFailure;
}

}  // namespace
