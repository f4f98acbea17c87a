// A signed update where /Applications is a file system whose files can be clones (an XFS with
// reflink, loop-mounted in a mount namespace of the test's own) and the volume lies on another,
// as on the platform: the new version's files that the installed one holds unchanged are
// clones of those, in the blocks the installed files had; every other file is written; the
// staged copy passes the signature check, and what is installed is the new version byte for
// byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "codesign_tool.h"
#include "files.h"
#include "lines.h"
#include "linux/file_extents.h"
#include "linux/mount_namespace.h"
#include "process.h"
#include "product.h"
#include "random_bytes.h"
#include "system_root.h"
#include "temp_dir.h"
#include "tree_snapshot.h"

namespace {

namespace fs = std::filesystem;
using testsupport::RunResult;
using testsupport::SystemRoot;

using e2e::codesign;

TEST(UpdateOnACloningFileSystem, UnchangedFilesAreClonesAndTheUpdateIsExact) {
  if (auto refused = testsupport::enterPrivateMountNamespace()) {
    GTEST_SKIP() << "needs a private mount namespace: " << *refused;
  }
  const testsupport::TempDir work;  // the key and the file system's image
  SystemRoot root;
  testsupport::Mounts mounts;  // after both, so unmounted before they go
  const fs::path before = root.hostRoot() / "applications-before";
  fs::rename(root.host("/Applications"), before);
  if (auto refused = mounts.cloningXfs(work / "applications.img", root.host("/Applications"),
                                       size_t{320} << 20)) {
    GTEST_SKIP() << *refused;
  }
  fs::copy(before, root.host("/Applications"),
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove_all(before);

  // Both versions hold the same libraries but one, which keeps its size; version.txt keeps
  // its size too ("5.1" to "5.2"); one library is new.
  const std::string lib = "Contents/Resources/lib/";
  const auto addFiles = [&](const fs::path& bundle, unsigned changedSeed) {
    for (unsigned i = 0; i < 6; ++i) {
      testsupport::writeFile(bundle / (lib + "part-" + std::to_string(i) + ".bin"),
                             testsupport::randomBytes(size_t{64} * 1024 + size_t{i} * 4097, i));
    }
    testsupport::writeFile(bundle / (lib + "changed.bin"),
                           testsupport::randomBytes(size_t{96} * 1024, changedSeed));
  };
  const fs::path key = work / "vendor.pem";
  codesign({"--generate-key", key.string()});
  const fs::path installed = root.host(SystemRoot::kAppPath);
  root.writeDemoBundle(installed, "5.1");
  addFiles(installed, 100);
  codesign({"--sign", key.string(), installed.string()});
  const fs::path source = root.hostRoot() / "image-source";
  const fs::path fresh = source / "OrbisaMessenger.app";
  root.writeDemoBundle(fresh, "5.2");
  addFiles(fresh, 101);
  testsupport::writeFile(fresh / (lib + "added.bin"),
                         testsupport::randomBytes(size_t{80} * 1024, 102));
  codesign({"--sign", key.string(), fresh.string()});
  root.makeImageOf(source, testsupport::kImageName, testsupport::kVolumeName);

  // Where each installed file's data lies before the run; its blocks are freed only once the
  // set-aside bundle goes, after the copy.
  const std::map<std::string, bool> cloned = {
      {"Contents/MacOS/OrbisaMessenger", true},
      {lib + "part-0.bin", true},
      {lib + "part-3.bin", true},
      {lib + "part-5.bin", true},
      {lib + "changed.bin", false},
      {"Contents/Resources/version.txt", false},
      {"Contents/Info.plist", false},
      {"Contents/_CodeSignature/CodeResources", false},
  };
  std::map<std::string, std::vector<testsupport::Extent>> old;
  for (const auto& [path, expected] : cloned) old[path] = testsupport::extentsOf(installed / path);

  const RunResult run = root.runUpdater();

  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode(), 255) << run.err;
  const auto log = testsupport::logLines(root);
  EXPECT_NE(testsupport::findLine(log, "copy complete"), std::string::npos)
      << root.log().value_or("");
  EXPECT_EQ(testsupport::treeDifference(installed, fresh), "");
  EXPECT_EQ(root.applicationsEntries(), (std::vector<std::string>{"OrbisaMessenger.app", "Tools"}));
  for (const auto& [path, expected] : cloned) {
    SCOPED_TRACE(path);
    EXPECT_EQ(testsupport::shareBlocks(testsupport::extentsOf(installed / path), old[path]),
              expected);
  }
  EXPECT_EQ(root.relaunchArguments(), (std::vector<std::string>{"/bin"}));
}

}  // namespace
