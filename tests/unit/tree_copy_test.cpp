// The tree copy on a real file system: the copy equals its source entry by entry (contents,
// modes, links as links, times, extended attributes), whether one thread copies or several,
// and every refusal names its cause and leaves what was there alone; on a file system whose
// files can be clones, the files an installed version holds unchanged are clones of those, and
// nothing else is. The tree removal: the tree goes, links go as links, and nothing they lead to
// is touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "items.h"
#include "linux/file_extents.h"
#include "linux/mount_namespace.h"
#include "platform/file_manager.h"
#include "platform/linux/copied_digests_linux.h"
#include "platform/linux/piece_copy_linux.h"
#include "platform/linux/signing_key_openssl.h"
#include "platform/linux/tree_copy_linux.h"
#include "platform/linux/tree_remove_linux.h"
#include "platform/posix/file_descriptor.h"
#include "random_bytes.h"
#include "temp_dir.h"
#include "tree_snapshot.h"

namespace {

namespace fs = std::filesystem;

// Paths here are host paths; a system root from the caller's environment must not remap them.
const bool kWithoutSystemRoot = (::unsetenv("UPDATER_SYSROOT"), true);

using testsupport::readFile;
using testsupport::setTimes;
using testsupport::TempDir;
using testsupport::userXattrs;
using testsupport::Xattrs;

void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  testsupport::writeFile(path, content, mode);
}

/// Whether the file system under `dir` keeps nanoseconds of modification times.
bool keepsNanoseconds(const std::string& dir) {
  const std::string probe = dir + "/.probe";
  writeFile(probe, "");
  setTimes(probe, 1600000000, 123456789);
  struct stat st {};
  ::lstat(probe.c_str(), &st);
  ::unlink(probe.c_str());
  return st.st_mtim.tv_nsec == 123456789;
}

// ---------------------------------------------------------------------------------------------

/// How a test copies: through the file manager (the updater's way, with its own choice of
/// workers), or with a given number of workers.
struct Way {
  const char* name;
  unsigned workers;  ///< 0: FileManager::copyItem
};

void PrintTo(const Way& way, std::ostream* os) { *os << way.name; }

std::optional<std::error_code> copyThe(const Way& way, const std::string& from,
                                       const std::string& to) {
  if (way.workers == 0) {
    const auto copied = platform::FileManager().copyItem(from, to);
    if (copied) return std::nullopt;
    return copied.error().code();
  }
  const auto copied = platform::linux_host::copyTree(from, to, way.workers);
  if (copied) return std::nullopt;
  return copied.error().code;
}

class TreeCopyTest : public ::testing::TestWithParam<Way> {
 protected:
  /// A tree with every kind of entry that a bundle may hold, each with a time of its own.
  void makeSourceTree() {
    // Large enough to be copied in pieces where several workers copy.
    const std::string large = testsupport::randomBytes(9 * 1024 * 1024 + 123, 7);

    writeFile(src + "/nested/a/b/c/deep.txt", "deep");
    writeFile(src + "/empty", "");
    writeFile(src + "/large.bin", large);
    writeFile(src + "/tool", "#!/bin/sh\nexit 0\n", 0755);
    writeFile(src + "/readonly.txt", "read only", 0444);
    writeFile(src + "/locked/inside.txt", "inside a read-only folder");
    // One folder of many files, one of them large, which workers with nothing else to do
    // take shares of.
    for (int i = 0; i < 30; ++i) {
      writeFile(src + "/flat/f" + std::to_string(i),
                std::string(size_t(i) * 1000, static_cast<char>('a' + i % 26)));
    }
    writeFile(src + "/flat/large.bin", large);
    // Many folders a few levels deep, so that several workers finish folders out of order.
    for (int i = 0; i < 24; ++i) {
      for (int j = 0; j < 3; ++j) {
        writeFile(src + "/wide/w" + std::to_string(i) + "/v" + std::to_string(j) + "/f",
                  std::to_string(i * 10 + j));
      }
    }
    ASSERT_EQ(::symlink("nested/a/b/c/deep.txt", (src + "/link-to-file").c_str()), 0);
    ASSERT_EQ(::symlink("nested/a", (src + "/link-to-folder").c_str()), 0);
    ASSERT_EQ(::symlink("does/not/exist", (src + "/dangling").c_str()), 0);
    ASSERT_EQ(::symlink("../outside/secret", (src + "/nested/outside-link").c_str()), 0);
    ASSERT_EQ(::symlink("../outside", (src + "/outside-folder-link").c_str()), 0);
    ASSERT_EQ(::mkfifo((src + "/pipe").c_str(), 0640), 0);

    xattrs = ::setxattr((src + "/tool").c_str(), "user.origin", "bench", 5, 0) == 0 &&
             ::setxattr((src + "/nested").c_str(), "user.folder", "yes", 3, 0) == 0;

    // Times last, innermost first, the read-only folder's mode after its entry went in.
    time_t t = 1500000000;
    std::vector<std::string> entries;
    for (auto it = fs::recursive_directory_iterator(src); it != fs::end(it); ++it) {
      entries.push_back(it->path().string());
    }
    entries.push_back(src);
    std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x > y; });
    ASSERT_EQ(::chmod((src + "/locked").c_str(), 0555), 0);
    for (const auto& e : entries) {
      t += 1000;
      setTimes(e, t, (t % 997) * 1000003);
    }
  }

  void SetUp() override {
    src = dir / "src";
    dst = dir / "dst";
    outside = dir / "outside";
    writeFile(outside + "/secret", "outside the tree");
    // A time read would move: nothing may read through the links that lead here.
    setTimes(outside + "/secret", 1000000000, 0);
    setTimes(outside, 1000000000, 0);
    makeSourceTree();
  }

  TempDir dir;
  std::string src, dst, outside;
  bool xattrs = false;
};

TEST_P(TreeCopyTest, TheCopyEqualsTheSource) {
  // Modes come from the source, not from whatever mask the updater was started with.
  const mode_t mask = ::umask(077);
  const auto copied = copyThe(GetParam(), src, dst);
  ::umask(mask);
  ASSERT_EQ(copied, std::nullopt);

  // Entry by entry: kind, mode, modification time (to the nanosecond where the file system
  // keeps them), extended attributes, link target, content, the entries of each folder.
  const testsupport::SnapshotOptions everything{
      .userXattrs = true, .top = true, .nanoseconds = keepsNanoseconds(dir.path())};
  EXPECT_EQ(testsupport::treeDifference(dst, src, everything), "");
}

TEST_P(TreeCopyTest, NothingOutsideTheTreeIsReadOrWritten) {
  ASSERT_EQ(copyThe(GetParam(), src, dst), std::nullopt);

  EXPECT_EQ(fs::read_symlink(dst + "/nested/outside-link"), "../outside/secret");
  EXPECT_EQ(fs::read_symlink(dst + "/outside-folder-link"), "../outside");
  EXPECT_EQ(testsupport::entryNames(outside), std::vector<std::string>{"secret"});
  struct stat st {};
  ASSERT_EQ(::stat((outside + "/secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000) << "the file behind a link was read";
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000) << "something was made beside the tree";
  EXPECT_EQ(readFile(outside + "/secret"), "outside the tree");
}

TEST_P(TreeCopyTest, ExtendedAttributesComeAlong) {
  if (!xattrs) GTEST_SKIP() << "this file system refuses user extended attributes";
  ASSERT_EQ(copyThe(GetParam(), src, dst), std::nullopt);

  EXPECT_EQ(userXattrs(dst + "/tool"), (Xattrs{{"user.origin", "bench"}}));
  EXPECT_EQ(userXattrs(dst + "/nested"), (Xattrs{{"user.folder", "yes"}}));
}

// As root, a copy given an owner gives it to every item, links and folders too; each keeps the
// mode it was copied with, set-id bits and all, and gets none it did not have.
TEST_P(TreeCopyTest, EveryItemTakesTheOwnerGivenAndKeepsItsMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving items away needs root";
  constexpr uid_t kNobody = 65534;
  writeFile(src + "/set-id-tool", "#!/bin/sh\n", 0755);
  ASSERT_EQ(::chmod((src + "/set-id-tool").c_str(), 06755), 0);
  setTimes(src + "/set-id-tool", 1500000000, 0);
  const std::string installed = dir / "installed";
  fs::create_directory(installed);
  ASSERT_EQ(::chown(installed.c_str(), kNobody, kNobody), 0);

  std::optional<std::error_code> copied;
  if (GetParam().workers == 0) {
    const auto result = platform::FileManager().copyItem(src, dst, installed);
    if (!result) copied = result.error().code();
  } else {
    const auto result = platform::linux_host::copyTree(
        {AT_FDCWD, src}, {AT_FDCWD, dst}, GetParam().workers,
        {.owner = platform::linux_host::ItemOwner{kNobody, kNobody}});
    if (!result) copied = result.error().code;
  }
  ASSERT_EQ(copied, std::nullopt) << copied->message();

  std::vector<std::string> items{dst};
  for (const auto& e : fs::recursive_directory_iterator(dst)) items.push_back(e.path().string());
  for (const auto& item : items) {
    struct stat st {};
    ASSERT_EQ(::lstat(item.c_str(), &st), 0) << item;
    EXPECT_EQ(st.st_uid, kNobody) << item;
    EXPECT_EQ(st.st_gid, kNobody) << item;
  }
  const testsupport::SnapshotOptions everything{
      .userXattrs = true, .top = true, .nanoseconds = keepsNanoseconds(dir.path())};
  EXPECT_EQ(testsupport::treeDifference(dst, src, everything), "");
}

// With nothing at the owner's path (nothing installed), the copy is the copier's, as without.
TEST(TreeCopyOwners, NothingAtTheOwnersPathLeavesTheCopyTheCopiers) {
  const TempDir d;
  writeFile(d / "src/Contents/file", "x");
  ASSERT_TRUE(platform::FileManager()
                  .copyItem((d / "src").string(), (d / "dst").string(), (d / "missing").string())
                  .ok());
  for (const char* item : {"dst", "dst/Contents", "dst/Contents/file"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((d / item).c_str(), &st), 0) << item;
    EXPECT_EQ(st.st_uid, ::geteuid()) << item;
    EXPECT_EQ(st.st_gid, ::getegid()) << item;
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, TreeCopyTest,
                         ::testing::Values(Way{"FileManager", 0}, Way{"OneWorker", 1},
                                           Way{"FourWorkers", 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Reuse of an installed version's files, on an XFS whose files can be clones (reflink), loop-
// mounted in a mount namespace of the test's own. A clone lies in the blocks of the file it was
// made from, which a file written anew never does (the installed file still holds them).

class TreeCopyReuse : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto refused = testsupport::enterPrivateMountNamespace()) {
      GTEST_SKIP() << "needs a private mount namespace: " << *refused;
    }
    if (auto refused = mounts.cloningXfs(dir / "xfs.img", xfs, size_t{320} << 20)) {
      GTEST_SKIP() << *refused;
    }
    // The file manager resolves paths from a root it opens once a process: in the mount
    // namespace of the first test that used it.
    writeFile(xfs + "/seen", "");
    if (!platform::FileManager().fileExists(xfs + "/seen")) {
      GTEST_SKIP() << "the file manager's root is another mount namespace's: run one test a "
                      "process, as ctest does";
    }
    ASSERT_EQ(::unlink((xfs + "/seen").c_str()), 0);
  }

  TempDir dir;
  const std::string xfs = dir / "xfs";
  testsupport::Mounts mounts;  // after the folder, so unmounted before it goes
};

TEST_F(TreeCopyReuse, OnlyFilesEqualToTheInstalledOnesAreClonesAndNoneIsTheSources) {
  const std::string big = testsupport::randomBytes(size_t{300} * 1024 + 17, 11);
  std::string lastByte = big;
  lastByte.back() = static_cast<char>(lastByte.back() ^ 1);
  std::string firstByte = big;
  firstByte.front() = static_cast<char>(firstByte.front() ^ 1);
  // Large enough to be copied in pieces when it is not reused.
  const std::string large = testsupport::randomBytes(size_t{9} * 1024 * 1024 + 5, 12);
  std::string largeChanged = large;
  largeChanged[large.size() / 2] = static_cast<char>(largeChanged[large.size() / 2] ^ 1);
  struct Case {
    const char* path;
    std::optional<std::string> installed;  ///< a file there in the installed version, or not
    std::string fresh;                     ///< the new version's file
    mode_t installedMode, freshMode;
    bool cloned;
  };
  const std::vector<Case> cases = {
      {"Contents/same.bin", big, big, 0644, 0644, true},
      {"Contents/MacOS/tool", big, big, 0755, 0755, true},
      {"Contents/Resources/a/b/small.txt", "small", "small", 0644, 0644, true},
      {"Contents/last-byte.bin", big, lastByte, 0644, 0644, false},
      {"Contents/first-byte.bin", big, firstByte, 0644, 0644, false},
      {"Contents/longer.bin", big, big + "x", 0644, 0644, false},
      {"Contents/large-same.bin", large, large, 0644, 0644, true},
      {"Contents/large-changed.bin", large, largeChanged, 0644, 0644, false},
      {"Contents/other-mode.bin", big, big, 0644, 0600, false},
      {"Contents/new-only.bin", std::nullopt, big, 0, 0644, false},
      // What the installed version has there is a link, or a folder: never followed.
      {"Contents/link.bin", std::nullopt, big, 0, 0644, false},
      {"Contents/Linked/small.txt", std::nullopt, "small", 0, 0644, false},
      {"Contents/folder.bin", std::nullopt, big, 0, 0644, false},
  };
  // The new version on another file system, as a volume is, and on the same one, from which a
  // clone could be made as easily.
  for (const std::string& sources : {(dir / "volume").string(), xfs + "/volume"}) {
    SCOPED_TRACE(sources);
    const std::string installed = xfs + "/Old.app", fresh = sources + "/New.app",
                      staged = xfs + "/Staged.app";
    fs::remove_all(installed);
    fs::remove_all(fresh);
    fs::remove_all(staged);
    for (const auto& c : cases) {
      if (c.installed) writeFile(installed + "/" + c.path, *c.installed, c.installedMode);
      writeFile(fresh + "/" + c.path, c.fresh, c.freshMode);
    }
    ASSERT_EQ(::symlink("same.bin", (installed + "/Contents/link.bin").c_str()), 0);
    ASSERT_EQ(::symlink("Resources/a/b", (installed + "/Contents/Linked").c_str()), 0);
    fs::create_directories(installed + "/Contents/folder.bin");
    writeFile(installed + "/Contents/folder.bin/x", big);
    const testsupport::SnapshotOptions everything{.identity = true, .userXattrs = true};
    const auto before = testsupport::snapshot(installed, everything);

    platform::CopiedDigests digests;
    const auto copied = platform::FileManager().copyItem(
        fresh, staged, {}, platform::CopyDestination::kNothing, installed, &digests);

    ASSERT_TRUE(copied.ok()) << copied.error().localizedDescription();
    EXPECT_EQ(testsupport::treeDifference(staged, fresh, {.userXattrs = true, .top = true}), "");
    EXPECT_EQ(testsupport::snapshotDifference(testsupport::snapshot(installed, everything), before),
              "");
    const bool sameFileSystem = sources != dir / "volume";
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      const std::string file = staged + "/" + c.path;
      const auto extents = testsupport::extentsOf(file);
      const bool reused =
          c.installed &&
          testsupport::shareBlocks(extents, testsupport::extentsOf(installed + "/" + c.path));
      EXPECT_EQ(reused, c.cloned);
      if (sameFileSystem) {
        EXPECT_FALSE(
            testsupport::shareBlocks(extents, testsupport::extentsOf(fresh + "/" + c.path)))
            << "cloned from the new version's source";
      }
      // What the check of the staged copy takes for it: the digest of what it holds.
      struct stat st {};
      ASSERT_EQ(::lstat(file.c_str(), &st), 0);
      EXPECT_EQ(digests.record().find(st), platform::linux_host::sha256(c.fresh));
    }
  }
}

TEST_F(TreeCopyReuse, NothingIsReusedThroughALinkOrWhereThereIsNothing) {
  const std::string big = testsupport::randomBytes(size_t{100} * 1024, 12);
  writeFile(xfs + "/Old.app/Contents/same.bin", big);
  writeFile(dir / "volume/New.app/Contents/same.bin", big);
  ASSERT_EQ(::symlink("Old.app", (xfs + "/Link.app").c_str()), 0);
  const auto old = testsupport::extentsOf(xfs + "/Old.app/Contents/same.bin");
  for (const char* reuseFrom : {"/Link.app", "/Missing.app", "/Old.app/Contents/same.bin"}) {
    SCOPED_TRACE(reuseFrom);
    const std::string staged = xfs + "/Staged.app";
    fs::remove_all(staged);

    const auto copied =
        platform::FileManager().copyItem((dir / "volume/New.app").string(), staged, {},
                                         platform::CopyDestination::kNothing, xfs + reuseFrom);

    ASSERT_TRUE(copied.ok()) << copied.error().localizedDescription();
    EXPECT_EQ(readFile(staged + "/Contents/same.bin"), big);
    EXPECT_FALSE(
        testsupport::shareBlocks(testsupport::extentsOf(staged + "/Contents/same.bin"), old));
  }
}

// The bytes compared are those the clone holds: an installed file that someone rewrites while
// the copy runs (a writer breaks the lease the copy reads it under) never brings its new bytes
// into the copy, and one held open for writing (no lease then) is compared through the clone.
TEST_F(TreeCopyReuse, AnInstalledFileWrittenMeanwhileNeverReachesTheCopy) {
  constexpr int kFiles = 48;
  const std::string installed = xfs + "/Old.app", fresh = dir / "volume/New.app",
                    staged = xfs + "/Staged.app";
  std::vector<std::string> contents, others;
  for (int i = 0; i < kFiles; ++i) {
    contents.push_back(
        testsupport::randomBytes(size_t{256} * 1024, 100 + static_cast<unsigned>(i)));
    others.push_back(testsupport::randomBytes(size_t{256} * 1024, 200 + static_cast<unsigned>(i)));
    const std::string name = "/Contents/f-" + std::to_string(i) + ".bin";
    writeFile(installed + name, contents.back());
    writeFile(fresh + name, contents.back());
  }
  writeFile(installed + "/Contents/held.bin", contents[0]);
  writeFile(fresh + "/Contents/held.bin", contents[0]);
  const int held = ::open((installed + "/Contents/held.bin").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Each file in turn gets other bytes, then its own again, as long as the copy runs.
    for (unsigned round = 0; !done.load(); ++round) {
      for (int i = 0; i < kFiles && !done.load(); ++i) {
        const std::string path = installed + "/Contents/f-" + std::to_string(i) + ".bin";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const std::string& bytes =
            round % 2 == 0 ? others[static_cast<size_t>(i)] : contents[static_cast<size_t>(i)];
        (void)::pwrite(fd, bytes.data(), bytes.size(), 0);
        ::close(fd);
      }
    }
  });

  platform::CopiedDigests digests;
  const auto copied = platform::FileManager().copyItem(
      fresh, staged, {}, platform::CopyDestination::kNothing, installed, &digests);

  done.store(true);
  writer.join();
  ASSERT_TRUE(copied.ok()) << copied.error().localizedDescription();
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(i);
    const std::string file = staged + "/Contents/f-" + std::to_string(i) + ".bin";
    EXPECT_EQ(readFile(file), contents[static_cast<size_t>(i)]);
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(digests.record().find(st),
              platform::linux_host::sha256(contents[static_cast<size_t>(i)]));
  }
  EXPECT_EQ(readFile(staged + "/Contents/held.bin"), contents[0]);
  EXPECT_TRUE(testsupport::shareBlocks(testsupport::extentsOf(staged + "/Contents/held.bin"),
                                       testsupport::extentsOf(installed + "/Contents/held.bin")))
      << "a file held open for writing, unchanged, is still reused";
  ::close(held);
}

// A clone starts with the installed file's data only: it ends with the owner given, and the
// mode, times and attributes of the new version's file, set-id bits kept; the installed file
// keeps its own.
TEST_F(TreeCopyReuse, AClonedFileTakesTheNewVersionsMetadata) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving items away needs root";
  constexpr uid_t kNobody = 65534;
  const std::string big = testsupport::randomBytes(size_t{200} * 1024 + 5, 13);
  const std::string installed = xfs + "/Old.app", fresh = dir / "volume/New.app",
                    staged = xfs + "/Staged.app";
  for (const std::string& top : {installed, fresh}) {
    writeFile(top + "/Contents/MacOS/tool", big, 0755);
    ASSERT_EQ(::chmod((top + "/Contents/MacOS/tool").c_str(), 04755), 0);
  }
  ASSERT_EQ(
      ::setxattr((installed + "/Contents/MacOS/tool").c_str(), "user.which", "installed", 9, 0), 0);
  ASSERT_EQ(::setxattr((fresh + "/Contents/MacOS/tool").c_str(), "user.new", "yes", 3, 0), 0);
  setTimes(installed + "/Contents/MacOS/tool", 1400000000, 111);
  setTimes(fresh + "/Contents/MacOS/tool", 1500000000, 222000333);
  ASSERT_EQ(::chown(installed.c_str(), kNobody, kNobody), 0);
  const auto before = testsupport::snapshot(installed, {.identity = true, .userXattrs = true});

  const auto copied = platform::FileManager().copyItem(
      fresh, staged, installed, platform::CopyDestination::kNothing, installed);

  ASSERT_TRUE(copied.ok()) << copied.error().localizedDescription();
  const std::string tool = staged + "/Contents/MacOS/tool";
  EXPECT_TRUE(testsupport::shareBlocks(testsupport::extentsOf(tool),
                                       testsupport::extentsOf(installed + "/Contents/MacOS/tool")))
      << "not a clone";
  struct stat st {};
  ASSERT_EQ(::lstat(tool.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNobody);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 222000333);
  EXPECT_EQ(userXattrs(tool), (Xattrs{{"user.new", "yes"}}));
  EXPECT_EQ(readFile(tool), big);
  EXPECT_EQ(testsupport::snapshotDifference(
                testsupport::snapshot(installed, {.identity = true, .userXattrs = true}), before),
            "");
}

// ---------------------------------------------------------------------------------------------
// A large file copied in pieces by several threads, its digest taken behind them.

using platform::linux_host::copyInPieces;
using platform::linux_host::kCopyPiece;
using platform::linux_host::PieceCopyOptions;

/// The file at `path`, open as `flags` asks.
platform::posix::ScopedFd openFile(const std::string& path, int flags) {
  return platform::posix::ScopedFd(::open(path.c_str(), flags | O_CLOEXEC, 0600));
}

TEST(PieceCopy, EveryByteArrivesInPlaceAndTheDigestIsOfThem) {
  const auto piece = static_cast<size_t>(kCopyPiece);
  struct Case {
    const char* name;
    size_t size;
  };
  const std::vector<Case> sizes = {
      {"OneByte", 1},
      {"OnePiece", piece},
      {"OneByteOverAPiece", piece + 1},
      {"ThreePiecesAndABit", 3 * piece + 4099},
  };
  TempDir dir;
  for (const auto& c : sizes) {
    const std::string content = testsupport::randomBytes(c.size, static_cast<unsigned>(c.size));
    writeFile(dir / "src", content);
    for (const bool inKernel : {true, false}) {
      for (const unsigned helpers : {0u, 3u}) {
        for (const bool hashed : {true, false}) {
          SCOPED_TRACE(std::string(c.name) + (inKernel ? " in the kernel" : " by reading") + ", " +
                       std::to_string(helpers) + " helpers" + (hashed ? ", hashed" : ""));
          const auto src = openFile(dir / "src", O_RDONLY);
          const auto dst = openFile(dir / "dst", O_RDWR | O_CREAT | O_TRUNC);
          ASSERT_TRUE(src.valid() && dst.valid());
          platform::linux_host::Sha256 hasher;
          const auto copied = copyInPieces(
              src.get(), dst.get(), static_cast<off_t>(c.size),
              {.helpers = helpers, .inKernel = inKernel, .hasher = hashed ? &hasher : nullptr});
          ASSERT_EQ(copied.error, 0) << std::strerror(copied.error);
          EXPECT_TRUE(readFile(dir / "dst") == content) << "the copy differs from its source";
          if (hashed) {
            EXPECT_EQ(copied.digest, platform::linux_host::sha256(content));
          }
        }
      }
    }
  }
}

TEST(PieceCopy, ASourceThatEndsEarlyLeavesWhatItHeld) {
  // Asked for more than there is, as when the source shrank while it was copied: the copy
  // holds what the source did, and so does the digest.
  TempDir dir;
  const std::string content = testsupport::randomBytes(static_cast<size_t>(kCopyPiece) + 77, 5);
  writeFile(dir / "src", content);
  for (const bool inKernel : {true, false}) {
    SCOPED_TRACE(inKernel ? "in the kernel" : "by reading");
    const auto src = openFile(dir / "src", O_RDONLY);
    const auto dst = openFile(dir / "dst", O_RDWR | O_CREAT | O_TRUNC);
    platform::linux_host::Sha256 hasher;
    const auto copied = copyInPieces(src.get(), dst.get(), 4 * kCopyPiece,
                                     {.helpers = 3, .inKernel = inKernel, .hasher = &hasher});
    ASSERT_EQ(copied.error, 0) << std::strerror(copied.error);
    EXPECT_TRUE(readFile(dir / "dst") == content);
    EXPECT_EQ(copied.digest, platform::linux_host::sha256(content));
  }
}

TEST(PieceCopy, AFailedWriteIsToldAndTheHasherStartsAfresh) {
  TempDir dir;
  const std::string content = testsupport::randomBytes(3 * static_cast<size_t>(kCopyPiece), 9);
  writeFile(dir / "src", content);
  // Writes beyond this size fail (EFBIG, with SIGXFSZ ignored): the first piece is copied and
  // hashed, the second fails part of the way.
  const auto limit = static_cast<rlim_t>(kCopyPiece + kCopyPiece / 4);
  struct Case {
    const char* name;
    int flags;  ///< how the destination is opened
    bool limited;
    unsigned helpers;
    int expected;
  };
  const std::vector<Case> cases = {
      {"ReadOnly", O_RDONLY, false, 3, EBADF},
      {"FullAfterAPiece", O_RDWR | O_TRUNC, true, 0, EFBIG},
  };
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  for (const auto& c : cases) {
    for (const bool inKernel : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (inKernel ? " in the kernel" : " by reading"));
      writeFile(dir / "dst", "");
      const auto src = openFile(dir / "src", O_RDONLY);
      const auto dst = openFile(dir / "dst", c.flags);
      platform::linux_host::Sha256 hasher;
      struct rlimit limited = before;
      limited.rlim_cur = std::min(limit, before.rlim_max);
      if (c.limited) {
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
      }
      const auto copied =
          copyInPieces(src.get(), dst.get(), 3 * kCopyPiece,
                       {.helpers = c.helpers, .inKernel = inKernel, .hasher = &hasher});
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
      EXPECT_EQ(copied.error, c.expected) << std::strerror(copied.error);
      // Nothing of the failed copy is left in the hasher.
      hasher.update("abc", 3);
      EXPECT_EQ(hasher.finish(), platform::linux_host::sha256("abc"));
    }
  }
  (void)std::signal(SIGXFSZ, oldHandler);
}

// ---------------------------------------------------------------------------------------------

TEST(TreeCopyFailures, EachRefusalNamesItsCauseAndEntry) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> prepare;  ///< makes "src" (a tree) and the situation
    const char* to;                               ///< destination, relative to the folder
    std::errc expected;
    const char* entry;  ///< where it failed, relative to the top
    /// What must still be there as it was, relative to the folder, and its content.
    std::vector<std::pair<const char*, const char*>> unchanged;
  };
  const auto tree = [](const TempDir& d) { writeFile(d / "src/Contents/file", "new"); };
  const std::vector<Case> cases = {
      {"destination is a file",
       [&](const TempDir& d) {
         tree(d);
         writeFile(d / "dst", "old");
       },
       "dst",
       std::errc::file_exists,
       "",
       {{"dst", "old"}}},
      {"destination is a folder",
       [&](const TempDir& d) {
         tree(d);
         writeFile(d / "dst/kept", "old");
       },
       "dst",
       std::errc::file_exists,
       "",
       {{"dst/kept", "old"}}},
      {"destination is a dangling link",
       [&](const TempDir& d) {
         tree(d);
         ASSERT_EQ(::symlink("nowhere", (d / "dst").c_str()), 0);
       },
       "dst",
       std::errc::file_exists,
       "",
       {}},
      {"source is missing",
       [](const TempDir&) {},
       "dst",
       std::errc::no_such_file_or_directory,
       "",
       {}},
      {"destination's parent is a file",
       [&](const TempDir& d) {
         tree(d);
         writeFile(d / "parent", "a file");
       },
       "parent/dst",
       std::errc::not_a_directory,
       "",
       {{"parent", "a file"}}},
      {"an entry of a kind a bundle cannot hold",
       [&](const TempDir& d) {
         tree(d);
         for (int i = 0; i < 8; ++i)
           writeFile(d / ("src/Contents/more/m" + std::to_string(i)), "x");
         testsupport::makeSocket(d / "src/Contents/socket");
       },
       "dst",
       std::errc::not_supported,
       "Contents/socket",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir d;
    c.prepare(d);
    struct stat before {};
    const bool existed = ::lstat((d / c.to).c_str(), &before) == 0;

    const auto copied = platform::linux_host::copyTree(d / "src", d / c.to);

    ASSERT_FALSE(copied.ok());
    EXPECT_EQ(copied.error().code, c.expected) << copied.error().code.message();
    EXPECT_EQ(copied.error().entry, c.entry);
    for (const auto& [path, content] : c.unchanged) EXPECT_EQ(readFile(d / path), content) << path;
    if (existed) {
      struct stat after {};
      ASSERT_EQ(::lstat((d / c.to).c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
  }
}

TEST(TreeCopyFailures, TheFileManagerNamesTheEntryThatFailed) {
  const TempDir d;
  writeFile(d / "src/a/b/file", "x");
  testsupport::makeSocket(d / "src/a/b/socket");

  const auto copied = platform::FileManager().copyItem((d / "src").string(), (d / "dst").string());

  ASSERT_FALSE(copied.ok());
  EXPECT_NE(copied.error().localizedDescription().find("\"a/b/socket\""), std::string::npos)
      << copied.error().localizedDescription();
}

// ---------------------------------------------------------------------------------------------

/// How a test removes: through the file manager, or with a given number of workers.
std::optional<std::error_code> removeThe(const Way& way, const std::string& path) {
  if (way.workers == 0) {
    const auto removed = platform::FileManager().removeItem(path);
    if (removed) return std::nullopt;
    return removed.error().code();
  }
  const auto removed = platform::linux_host::removeTree(
      path, platform::linux_host::TreeRemoveMode::kAsItIs, way.workers);
  if (removed) return std::nullopt;
  return removed.error().code;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class TreeRemoveTest : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    outside = dir / "outside";
    writeFile(outside + "/secret", "outside the tree");
    writeFile(outside + "/inner/kept", "kept");
  }

  /// Files, links into and out of the tree, a pipe, and many folders a few levels deep, so
  /// that several workers finish folders out of order.
  void makeTree(const std::string& top) {
    writeFile(top + "/Contents/a/b/c/deep.txt", "deep");
    writeFile(top + "/Contents/readonly.txt", "read only", 0444);
    for (int i = 0; i < 24; ++i) {
      for (int j = 0; j < 3; ++j) {
        writeFile(top + "/wide/w" + std::to_string(i) + "/v" + std::to_string(j) + "/f", "x");
      }
      fs::create_directories(top + "/empty/e" + std::to_string(i));
    }
    ASSERT_EQ(::symlink("Contents/a", (top + "/link-to-folder").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (top + "/Contents/outside-folder").c_str()), 0);
    ASSERT_EQ(::symlink("../../outside/secret", (top + "/Contents/a/outside-file").c_str()), 0);
    ASSERT_EQ(::symlink("does/not/exist", (top + "/dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((top + "/Contents/pipe").c_str(), 0640), 0);
  }

  void expectOutsideUntouched() {
    EXPECT_EQ(readFile(outside + "/secret"), "outside the tree");
    EXPECT_EQ(readFile(outside + "/inner/kept"), "kept");
    EXPECT_EQ(testsupport::entryNames(outside), (std::vector<std::string>{"inner", "secret"}));
  }

  TempDir dir;
  std::string outside;
};

TEST_P(TreeRemoveTest, TheTreeGoesAndWhatItsLinksLeadToStays) {
  const std::string top = dir / "Old.app";
  makeTree(top);

  ASSERT_EQ(removeThe(GetParam(), top), std::nullopt);

  EXPECT_FALSE(exists(top));
  expectOutsideUntouched();
  EXPECT_EQ(testsupport::entryNames(dir.path()), std::vector<std::string>{"outside"})
      << "something beside the tree went";
}

TEST_P(TreeRemoveTest, AnItemThatIsNoFolderGoesAsItIs) {
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> cases = {
      {"link to a folder outside",
       [&](const std::string& p) { ASSERT_EQ(::symlink(outside.c_str(), p.c_str()), 0); }},
      {"link to a file outside",
       [&](const std::string& p) {
         ASSERT_EQ(::symlink((outside + "/secret").c_str(), p.c_str()), 0);
       }},
      {"dangling link",
       [](const std::string& p) { ASSERT_EQ(::symlink("nowhere", p.c_str()), 0); }},
      {"file", [](const std::string& p) { writeFile(p, "a file"); }},
      {"pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    const std::string item = dir / "item";
    make(item);

    EXPECT_EQ(removeThe(GetParam(), item), std::nullopt);

    EXPECT_FALSE(exists(item));
    expectOutsideUntouched();
  }
}

TEST_P(TreeRemoveTest, WhatIsNotThereCannotBeRemoved) {
  writeFile(dir / "a-file", "x");
  const std::vector<std::pair<const char*, std::errc>> cases = {
      {"missing", std::errc::no_such_file_or_directory},
      {"missing/below", std::errc::no_such_file_or_directory},
      {"a-file/below", std::errc::not_a_directory},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    const auto failed = removeThe(GetParam(), dir / path);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(*failed, expected) << failed->message();
  }
  EXPECT_EQ(readFile(dir / "a-file"), "x");
}

TEST_P(TreeRemoveTest, AReadOnlyFolderFaresAsWithRemoveAll) {
  // Nothing is made writable first: for root both remove it, for others both refuse.
  for (const char* top : {"a", "b"}) {
    writeFile(dir / (std::string(top) + "/locked/inside.txt"), "inside");
    ASSERT_EQ(::chmod((dir / (std::string(top) + "/locked")).c_str(), 0555), 0);
  }
  std::error_code theirs;
  fs::remove_all(dir / "a", theirs);

  const auto ours = removeThe(GetParam(), dir / "b");

  EXPECT_EQ(ours.value_or(std::error_code()), theirs) << theirs.message();
  EXPECT_EQ(exists(dir / "b/locked/inside.txt"), exists(dir / "a/locked/inside.txt"));
  EXPECT_EQ(exists(dir / "b"), exists(dir / "a"));
}

INSTANTIATE_TEST_SUITE_P(Ways, TreeRemoveTest,
                         ::testing::Values(Way{"FileManager", 0}, Way{"OneWorker", 1},
                                           Way{"FourWorkers", 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TreeRemoveFailures, AnEntryThatCannotGoIsNamedAndStops) {
  // An immutable file refuses to go even for root.
  const TempDir d;
  for (int i = 0; i < 8; ++i) writeFile(d / ("Old.app/more/m" + std::to_string(i) + "/f"), "x");
  const std::string stuck = d / "Old.app/Contents/stuck";
  writeFile(stuck, "stuck");
  const int fd = ::open(stuck.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int flags = 0;
  const bool immutable = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                         (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (!immutable) {
    ::close(fd);
    GTEST_SKIP() << "no immutable files here: " << std::strerror(errno);
  }

  const auto failure = platform::linux_host::removeTree(
      d / "Old.app", platform::linux_host::TreeRemoveMode::kAsItIs, 4);
  const auto removed = platform::FileManager().removeItem((d / "Old.app").string());

  flags &= ~FS_IMMUTABLE_FL;
  ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  ::close(fd);
  ASSERT_FALSE(failure.ok());
  EXPECT_EQ(failure.error().code, std::errc::operation_not_permitted)
      << failure.error().code.message();
  EXPECT_EQ(failure.error().entry, "Contents/stuck");
  EXPECT_EQ(readFile(stuck), "stuck");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().code(), std::errc::operation_not_permitted);
  EXPECT_EQ(
      removed.error().localizedDescription().find("could not remove \"" + (d / "Old.app").string()),
      0u)
      << removed.error().localizedDescription();
}

}  // namespace
