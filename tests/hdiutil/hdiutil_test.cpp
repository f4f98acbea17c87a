// Runs the built disk image tool in a temporary system root and checks what it leaves there.
#include <archive.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "disk_image.h"
#include "hash_set.h"
#include "test_support.h"
#include "utf8.h"

namespace hdiutil_test {
namespace {

class HdiutilTest : public ::testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(root());
    fs::create_directories(outside());
    writeFile(outside() / "victim.txt", "victim\n");
  }

  /// The folder that stands for "/" for the tool.
  fs::path root() const { return tmp_.path() / "root"; }
  /// A folder outside the root that no run of the tool may change.
  fs::path outside() const { return tmp_.path() / "outside"; }
  /// The host path of a path inside the root.
  fs::path host(const std::string& inRoot) const { return root() / inRoot.substr(1); }

  RunResult hdiutil(const std::vector<std::string>& args, const fs::path& cwd = {}) {
    return testsupport::runToolInRoot(HDIUTIL_PATH, args, root(), cwd);
  }

  /// Runs the tool, expects success and returns its standard output.
  std::string succeed(const std::vector<std::string>& args, const fs::path& cwd = {}) {
    const RunResult r = hdiutil(args, cwd);
    EXPECT_EQ(r.exitCode(), 0) << "stderr: " << r.err;
    return r.out;
  }

  /// Everything in the temporary folder except /Volumes: nothing a refused run may change.
  std::map<std::string, std::string> allButVolumes() const {
    return snapshot(tmp_.path(), {.folderTimes = false, .linkCounts = true}, {"root/Volumes"});
  }

  /// Names in /Volumes; empty when it does not exist.
  std::vector<std::string> volumeNames() const {
    std::vector<std::string> names;
    if (!fs::exists(host("/Volumes"))) return names;
    for (const auto& e : fs::directory_iterator(host("/Volumes"))) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 protected:
  TempDir tmp_{fs::temp_directory_path(), "hdiutil-test"};
};

/// Expects a failure of one line on standard error that starts with "hdiutil:".
void expectFailure(const RunResult& r, int exitCode, const std::string& mentions = {}) {
  EXPECT_EQ(r.exitCode(), exitCode) << "stdout: " << r.out << "\nstderr: " << r.err;
  EXPECT_EQ(r.err.rfind("hdiutil: ", 0), 0u) << r.err;
  if (exitCode == 1) {
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  if (!mentions.empty()) {
    EXPECT_NE(r.err.find(mentions), std::string::npos) << r.err;
  }
}

void setTimes(const fs::path& path, time_t seconds, long nanoseconds) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

/// Runs the tools of a test under a known umask, and puts the old one back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

/// A source folder with the kinds of files an application bundle has, and a few more.
void makeSampleTree(const fs::path& src) {
  fs::create_directories(src / "bin");
  fs::create_directories(src / "private");
  fs::create_directories(src / "locked");
  fs::create_directories(src / "empty folder");
  const std::string longFolder(120, 'f');
  fs::create_directories(src / longFolder);

  const std::vector<std::pair<std::string, mode_t>> files = {
      {"readme.txt", 0644},
      {"bin/tool", 0755},
      {"secret", 0600},
      {"readonly.txt", 0444},
      {"empty", 0644},
      {"R\xc3\xa9sum\xc3\xa9 \xe2\x9c\x93 with spaces.txt", 0640},
      {"not UTF-8 \xff\xfe", 0644},
      {longFolder + "/" + std::string(200, 'n'), 0644},
      {"private/inside", 0644},
      {"locked/inside.txt", 0644},
      {"hard1", 0644},
  };
  for (const auto& [name, mode] : files) {
    writeFile(src / name, name == "empty" ? "" : "contents of " + name + "\n");
    fs::permissions(src / name, static_cast<fs::perms>(mode));
  }
  // Larger than the tool's 1 MiB blocks, and not a multiple of them.
  writeFile(src / "big.bin", randomBytes(3 * 1024 * 1024 + 123, 7));
  fs::create_hard_link(src / "hard1", src / "hard2");
  fs::create_symlink("readme.txt", src / "link");
  fs::create_symlink("../readme.txt", src / "bin/up");
  fs::create_symlink("/Applications/Nowhere.app", src / "absolute link");
  fs::create_symlink("missing/file", src / "dangling");
  ASSERT_EQ(mkfifo((src / "fifo").c_str(), 0620), 0);
  fs::permissions(src / "fifo", static_cast<fs::perms>(0620));
  fs::permissions(src / "private", static_cast<fs::perms>(0700));

  // Distinct times with nanoseconds, deepest first so that folders keep theirs.
  std::vector<fs::path> all;
  for (const auto& e : fs::recursive_directory_iterator(src)) all.push_back(e.path());
  std::sort(all.begin(), all.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  time_t seconds = 1500000000;
  for (const auto& p : all) setTimes(p, seconds += 3600, 123456789);
  fs::permissions(src / "locked", static_cast<fs::perms>(0555));
}

/// The volume's files as the updater would copy them: without attach's own record.
std::map<std::string, std::string> volumeContents(const fs::path& volume) {
  return snapshot(volume, {.folderTimes = true, .linkCounts = true}, {".hdiutil-volume"});
}

TEST_F(HdiutilTest, RoundTripKeepsContentsModesLinksAndTimes) {
  makeSampleTree(host("/src"));
  const auto before = snapshot(host("/src"), {.folderTimes = true, .linkCounts = true});

  // Under any locale, names are bytes: no warnings about them.
  const RunResult created =
      hdiutil({"create", "-srcfolder", "/src", "-volname", "App 5.2", "/App.dmg"});
  EXPECT_EQ(created.exitCode(), 0);
  EXPECT_EQ(created.err, "");
  ASSERT_TRUE(fs::is_regular_file(host("/App.dmg")));
  const RunResult attached = hdiutil({"attach", "/App.dmg"});
  EXPECT_EQ(attached.exitCode(), 0);
  EXPECT_EQ(attached.err, "");
  EXPECT_EQ(attached.out, "/Volumes/App 5.2\n");

  const fs::path volume = host("/Volumes/App 5.2");
  EXPECT_EQ(volumeContents(volume), before);
  EXPECT_EQ(fs::read_symlink(volume / "link"), "readme.txt");
  struct stat a {
  }, b{};
  ASSERT_EQ(lstat((volume / "hard1").c_str(), &a), 0);
  ASSERT_EQ(lstat((volume / "hard2").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino) << "hard links became copies";
}

TEST_F(HdiutilTest, RoundTripKeepsUserXattrs) {
  fs::create_directories(host("/src/App.app"));
  writeFile(host("/src/App.app/file"), "x");
  const std::string value("binary\0value", 12);
  if (setxattr(host("/src/App.app/file").c_str(), "user.hdiutil.test", value.data(), value.size(),
               0) != 0) {
    GTEST_SKIP() << "the file system here does not take user extended attributes";
  }
  ASSERT_EQ(setxattr(host("/src/App.app").c_str(), "user.folder", "f", 1, 0), 0);

  succeed({"create", "-srcfolder", "/src", "-volname", "X", "/x.dmg"});
  ASSERT_EQ(succeed({"attach", "/x.dmg"}), "/Volumes/X\n");
  const auto xattr = [](const fs::path& path, const char* name) {
    char got[64] = {};
    const ssize_t n = getxattr(path.c_str(), name, got, sizeof got);
    return std::string(got, n > 0 ? static_cast<size_t>(n) : 0);
  };
  EXPECT_EQ(xattr(host("/Volumes/X/App.app/file"), "user.hdiutil.test"), value);
  EXPECT_EQ(xattr(host("/Volumes/X/App.app"), "user.folder"), "f");
}

// The real system mounts an image's volume without privileges; extracted as root, set-ID bits
// and attributes outside the user namespace (trusted.*, security.capability) would grant them.
TEST_F(HdiutilTest, AttachDropsSetIdBits) {
  fs::create_directories(host("/src"));
  writeFile(host("/src/setuid"), "x");
  fs::permissions(host("/src/setuid"), static_cast<fs::perms>(06755));
  succeed({"create", "-srcfolder", "/src", "-volname", "S", "/s.dmg"});
  ASSERT_EQ(succeed({"attach", "/s.dmg"}), "/Volumes/S\n");
  EXPECT_EQ(fs::status(host("/Volumes/S/setuid")).permissions(), static_cast<fs::perms>(0755));
}

TEST_F(HdiutilTest, AttachDropsPrivilegedXattrs) {
  const fs::path probe = outside() / "victim.txt";
  if (setxattr(probe.c_str(), "trusted.hdiutil.probe", "1", 1, 0) != 0) {
    GTEST_SKIP() << "trusted.* attributes cannot be set here (not root?)";
  }
  removexattr(probe.c_str(), "trusted.hdiutil.probe");

  auto file = fileEntry("file", "x");
  file.xattrs = {{"trusted.hdiutil.test", "1"}};
  writeImage(host("/x.dmg"), "X", {file});
  ASSERT_EQ(succeed({"attach", "/x.dmg"}), "/Volumes/X\n");
  char got[8] = {};
  EXPECT_LT(getxattr(host("/Volumes/X/file").c_str(), "trusted.hdiutil.test", got, sizeof got), 0);
}

TEST_F(HdiutilTest, AttachNumbersVolumeNamesThatAreTaken) {
  fs::create_directories(host("/src"));
  writeFile(host("/src/f"), "f");
  succeed({"create", "-srcfolder", "/src", "-volname", "App 5.2", "/App.dmg"});

  EXPECT_EQ(succeed({"attach", "/App.dmg"}), "/Volumes/App 5.2\n");
  EXPECT_EQ(succeed({"attach", "/App.dmg"}), "/Volumes/App 5.2 1\n");
  EXPECT_EQ(succeed({"attach", "/App.dmg"}), "/Volumes/App 5.2 2\n");
  EXPECT_EQ(readFile(host("/Volumes/App 5.2 1/f")), "f");

  succeed({"detach", "/Volumes/App 5.2"});
  EXPECT_EQ(succeed({"attach", "/App.dmg"}), "/Volumes/App 5.2\n") << "a free name is used again";
}

// A killed attach leaves only its hidden work folder, never a volume under the image's name;
// the next attach clears what the killed one left, and keeps the work of one still running.
TEST_F(HdiutilTest, AttachAssemblesOutOfSightAndClearsAbandonedWork) {
  fs::create_directories(host("/src"));
  writeFile(host("/src/f"), "f");
  succeed({"create", "-srcfolder", "/src", "-volname", "App 5.2", "/App.dmg"});
  // pid 1 always runs; a pid past the kernel's limit never does.
  fs::create_directories(host("/Volumes/.hdiutil-attaching-1-0/half"));
  fs::create_directories(host("/Volumes/.hdiutil-attaching-2147483647-0/half"));

  EXPECT_EQ(succeed({"attach", "/App.dmg"}), "/Volumes/App 5.2\n");

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(host("/Volumes"))) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hdiutil-attaching-1-0", "App 5.2"}));
}

// An attached volume holds attach's own record; an image made of the volume must leave it
// out, or that image could not be attached.
TEST_F(HdiutilTest, ImageOfAVolumeLeavesOutAttachRecord) {
  fs::create_directories(host("/src/sub"));
  writeFile(host("/src/sub/f"), "f");
  succeed({"create", "-srcfolder", "/src", "-volname", "First", "/first.dmg"});
  ASSERT_EQ(succeed({"attach", "/first.dmg"}), "/Volumes/First\n");

  succeed({"create", "-srcfolder", "/Volumes/First", "-volname", "Second", "/second.dmg"});
  ASSERT_EQ(succeed({"attach", "/second.dmg"}), "/Volumes/Second\n");
  EXPECT_EQ(volumeContents(host("/Volumes/Second")), volumeContents(host("/src")));
}

TEST_F(HdiutilTest, AcceptsOptionsInAnyOrderAndRelativePaths) {
  fs::create_directories(root() / "work/My Folder");
  writeFile(root() / "work/My Folder/f", "f");
  const fs::path work = root() / "work";

  // Without -volname the volume is named after the source folder.
  succeed({"create", "rel.dmg", "-srcfolder", "My Folder"}, work);
  succeed({"create", "-volname", "Named", "-ov", "named.dmg", "-srcfolder", "My Folder"}, work);
  EXPECT_EQ(succeed({"attach", "rel.dmg"}, work), "/Volumes/My Folder\n");
  EXPECT_EQ(succeed({"attach", "../work/named.dmg"}, work), "/Volumes/Named\n");
  EXPECT_EQ(succeed({"detach", "Volumes/Named"}, root()), "\"/Volumes/Named\" ejected.\n");
  EXPECT_EQ(volumeNames(), std::vector<std::string>{"My Folder"});
}

TEST_F(HdiutilTest, CreateRefusesAnExistingImageUnlessOverwriting) {
  fs::create_directories(host("/src"));
  writeFile(host("/src/f"), "new");
  writeFile(host("/App.dmg"), "keep me");

  expectFailure(hdiutil({"create", "-srcfolder", "/src", "-volname", "A", "/App.dmg"}), 1,
                "App.dmg");
  EXPECT_EQ(readFile(host("/App.dmg")), "keep me");
  EXPECT_EQ(snapshot(root()).size(), 3u) << "a temporary file was left behind";

  succeed({"create", "-ov", "-srcfolder", "/src", "-volname", "A", "/App.dmg"});
  EXPECT_EQ(succeed({"attach", "/App.dmg"}), "/Volumes/A\n");
  EXPECT_EQ(readFile(host("/Volumes/A/f")), "new");
}

TEST_F(HdiutilTest, CreateKeepsTheImageOutOfItself) {
  fs::create_directories(host("/src"));
  writeFile(host("/src/f"), "f");
  succeed({"create", "-srcfolder", "/src", "-volname", "Self", "/src/self.dmg"});
  succeed({"create", "-ov", "-srcfolder", "/src", "-volname", "Self", "/src/self.dmg"});
  ASSERT_EQ(succeed({"attach", "/src/self.dmg"}), "/Volumes/Self\n");
  EXPECT_EQ(snapshot(host("/Volumes/Self"), {}, {".hdiutil-volume"}).size(), 1u)
      << "the image or its temporary file is inside the image";
}

struct CreateFailureCase {
  const char* name;
  std::function<void(const fs::path& src)> prepare;
  std::string volumeName;
  std::string mentions;
};

void PrintTo(const CreateFailureCase& c, std::ostream* os) { *os << c.name; }

class CreateFailureTest : public HdiutilTest,
                          public ::testing::WithParamInterface<CreateFailureCase> {};

TEST_P(CreateFailureTest, FailsWithoutLeavingAFile) {
  const auto& c = GetParam();
  fs::create_directories(host("/images"));
  c.prepare(host("/src"));
  expectFailure(
      hdiutil({"create", "-srcfolder", "/src", "-volname", c.volumeName, "/images/out.dmg"}), 1,
      c.mentions);
  EXPECT_TRUE(fs::is_empty(host("/images"))) << "an image or a temporary file was left";
}

INSTANTIATE_TEST_SUITE_P(
    Hdiutil, CreateFailureTest,
    ::testing::Values(
        CreateFailureCase{"MissingSource", [](const fs::path&) {}, "V", "src"},
        CreateFailureCase{"SourceIsAFile", [](const fs::path& s) { writeFile(s, "x"); }, "V",
                          "src"},
        CreateFailureCase{"SlashInVolumeName", [](const fs::path& s) { fs::create_directories(s); },
                          "a/b", "a/b"},
        CreateFailureCase{"DotDotVolumeName", [](const fs::path& s) { fs::create_directories(s); },
                          "..", "out.dmg"},
        // Names of the kind attach's and detach's hidden work folders in /Volumes have: a later
        // attach would take such a volume for the leftovers of a killed one and remove it.
        CreateFailureCase{"VolumeNamedLikeAttachWork",
                          [](const fs::path& s) { fs::create_directories(s); },
                          ".hdiutil-attaching-2147483647-0", "reserved"},
        CreateFailureCase{"VolumeNamedLikeDetachWork",
                          [](const fs::path& s) { fs::create_directories(s); },
                          ".hdiutil-detaching-1-0", "reserved"},
        CreateFailureCase{"VolumeNamedLikeTheVolumeRecord",
                          [](const fs::path& s) { fs::create_directories(s); }, ".hdiutil-volume",
                          "reserved"},
        CreateFailureCase{"ReservedNameInSource",
                          [](const fs::path& s) {
                            fs::create_directories(s);
                            writeFile(s / ".hdiutil-image", "x");
                          },
                          "V", ".hdiutil-image"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(HdiutilTest, DetachRemovesTheVolumeOnce) {
  fs::create_directories(host("/src/sub"));
  writeFile(host("/src/sub/f"), "f");
  succeed({"create", "-srcfolder", "/src", "-volname", "App 5.2", "/App.dmg"});
  ASSERT_EQ(succeed({"attach", "/App.dmg"}), "/Volumes/App 5.2\n");

  EXPECT_EQ(succeed({"detach", "/Volumes/App 5.2"}), "\"/Volumes/App 5.2\" ejected.\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(host("/Volumes/App 5.2"))));
  expectFailure(hdiutil({"detach", "/Volumes/App 5.2"}), 1, "/Volumes/App 5.2");
  EXPECT_TRUE(fs::is_regular_file(host("/App.dmg"))) << "detach removed the image";
}

TEST_F(HdiutilTest, DetachDoesNotFollowLinksOutOfTheVolume) {
  writeImage(host("/links.dmg"), "Links",
             {symlinkEntry("out", outside().string()),
              symlinkEntry("victim", (outside() / "victim.txt").string()), folderEntry("locked"),
              fileEntry("locked/f", "f")});
  ASSERT_EQ(succeed({"attach", "/links.dmg"}), "/Volumes/Links\n");
  // A read-only folder must not stop the removal (for a user other than root).
  fs::permissions(host("/Volumes/Links/locked"), static_cast<fs::perms>(0555));
  const auto before = allButVolumes();

  succeed({"detach", "/Volumes/Links"});
  EXPECT_TRUE(volumeNames().empty());
  EXPECT_EQ(allButVolumes(), before);
}

// Links in the root that lead out of it if paths were joined as strings: an absolute one to the
// host folder outside, and a relative one that climbs far past the root. Inside the root they
// lead where they would if the root were "/": create, attach and detach reach nothing outside.
TEST_F(HdiutilTest, LinksInTheRootNeverLeadOutOfIt) {
  std::string climb;
  for (int i = 0; i < 40; ++i) climb += "../";
  const std::string outsidePath = outside().string();
  // Inside the root, the outside folder's path exists too, with an image and a source folder.
  const fs::path mirror = host(outsidePath);
  writeFile(mirror / "source/inside.txt", "inside\n");
  struct Case {
    const char* name;
    std::string target;
  };
  for (const Case& c :
       {Case{"absolute", outsidePath}, Case{"climbing", climb + outsidePath.substr(1)}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(host("/via"));
    fs::remove_all(host("/Volumes"));
    fs::create_symlink(c.target, host("/via"));
    // Outside, the same names: what a string join would reach.
    writeFile(outside() / "source/outside.txt", "outside\n");
    const auto before = snapshot(outside(), {.folderTimes = false, .linkCounts = true});

    succeed({"create", "-srcfolder", "/via/source", "-volname", "Via", "/via/image.dmg"});
    EXPECT_TRUE(fs::exists(mirror / "image.dmg"));
    EXPECT_EQ(succeed({"attach", "/via/image.dmg"}), "/Volumes/Via\n");
    EXPECT_EQ(readFile(host("/Volumes/Via/inside.txt")), "inside\n");
    EXPECT_FALSE(fs::exists(host("/Volumes/Via/outside.txt")));
    // A volume path through the link is no volume of /Volumes: refused, nothing removed.
    expectFailure(hdiutil({"detach", "/via/../Volumes/Via"}), 1);
    succeed({"detach", "/Volumes/Via"});
    EXPECT_EQ(snapshot(outside(), {.folderTimes = false, .linkCounts = true}), before);
    fs::remove(mirror / "image.dmg");
  }
  // /Volumes itself a link out of the root: attach refuses to make volumes there.
  writeImage(host("/plain.dmg"), "Plain", {fileEntry("f", "f")});
  fs::remove_all(host("/Volumes"));
  fs::create_symlink(outsidePath, host("/Volumes"));
  const auto before = snapshot(outside(), {.folderTimes = false, .linkCounts = true});
  expectFailure(hdiutil({"attach", "/plain.dmg"}), 1);
  EXPECT_EQ(snapshot(outside(), {.folderTimes = false, .linkCounts = true}), before);
}

struct DetachRefusalCase {
  const char* name;
  /// Prepares the root, in which a volume "/Volumes/App" that attach made exists, and returns
  /// the path to detach.
  std::function<std::string(const fs::path& root)> prepare;
};

void PrintTo(const DetachRefusalCase& c, std::ostream* os) { *os << c.name; }

class DetachRefusalTest : public HdiutilTest,
                          public ::testing::WithParamInterface<DetachRefusalCase> {};

TEST_P(DetachRefusalTest, RefusesAndRemovesNothing) {
  fs::create_directories(host("/src"));
  writeFile(host("/src/f"), "f");
  succeed({"create", "-srcfolder", "/src", "-volname", "App", "/App.dmg"});
  ASSERT_EQ(succeed({"attach", "/App.dmg"}), "/Volumes/App\n");
  const std::string target = GetParam().prepare(root());
  const auto before = snapshot(tmp_.path(), {.folderTimes = false, .linkCounts = true});

  expectFailure(hdiutil({"detach", target}), 1);
  EXPECT_EQ(snapshot(tmp_.path(), {.folderTimes = false, .linkCounts = true}), before);
}

INSTANTIATE_TEST_SUITE_P(
    Hdiutil, DetachRefusalTest,
    ::testing::Values(DetachRefusalCase{"FolderNotMadeByAttach",
                                        [](const fs::path& r) {
                                          fs::create_directories(r / "Volumes/Other");
                                          writeFile(r / "Volumes/Other/file", "mine");
                                          return "/Volumes/Other";
                                        }},
                      DetachRefusalCase{"Missing", [](const fs::path&) { return "/Volumes/Nope"; }},
                      DetachRefusalCase{"VolumesFolderItself",
                                        [](const fs::path&) { return "/Volumes"; }},
                      DetachRefusalCase{"Root", [](const fs::path&) { return "/"; }},
                      DetachRefusalCase{"FolderInsideAVolume",
                                        [](const fs::path& r) {
                                          fs::create_directories(r / "Volumes/App/sub");
                                          return "/Volumes/App/sub";
                                        }},
                      DetachRefusalCase{"MarkedFolderOutsideVolumes",
                                        [](const fs::path& r) {
                                          fs::create_directories(r / "Elsewhere/App");
                                          fs::copy_file(r / "Volumes/App/.hdiutil-volume",
                                                        r / "Elsewhere/App/.hdiutil-volume");
                                          return "/Elsewhere/App";
                                        }},
                      DetachRefusalCase{"LinkToAVolume",
                                        [](const fs::path& r) {
                                          fs::create_directory_symlink(r / "Volumes/App",
                                                                       r / "Volumes/Link");
                                          return "/Volumes/Link";
                                        }},
                      DetachRefusalCase{"MarkerIsALink",
                                        [](const fs::path& r) {
                                          fs::create_directories(r / "Volumes/Fake");
                                          fs::create_symlink(r / "Volumes/App/.hdiutil-volume",
                                                             r / "Volumes/Fake/.hdiutil-volume");
                                          return "/Volumes/Fake";
                                        }}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The hand-written images below are refused only for what each case puts in them: the same
// layout with harmless entries attaches, links pointing out of the volume included.
TEST_F(HdiutilTest, HandMadeImageAttaches) {
  const ScopedUmask umask(022);
  // More than one MiB, so that the digest of more than one chunk is worked out by hand too.
  const std::string large = randomBytes(2 * 1024 * 1024 + 5, 3);
  writeImage(host("/hand.dmg"), "Hand",
             {folderEntry("d"), fileEntry("d/f.txt", "f"), symlinkEntry("l", "d/f.txt"),
              hardlinkEntry("h", "d/f.txt"), symlinkEntry("out", outside().string()),
              fileEntry("./dot/./slash//f", "g"), fileEntry("large", large)});
  const auto before = allButVolumes();
  ASSERT_EQ(succeed({"attach", "/hand.dmg"}), "/Volumes/Hand\n");
  EXPECT_EQ(readFile(host("/Volumes/Hand/h")), "f");
  EXPECT_EQ(readFile(host("/Volumes/Hand/dot/slash/f")), "g");
  EXPECT_EQ(readFile(host("/Volumes/Hand/large")), large);
  EXPECT_EQ(fs::hard_link_count(host("/Volumes/Hand/h")), 2u);
  EXPECT_EQ(fs::read_symlink(host("/Volumes/Hand/out")), outside());
  // Folders that came as no entry are made as any new folder, under the umask.
  EXPECT_EQ(fs::status(host("/Volumes/Hand/dot/slash")).permissions(),
            static_cast<fs::perms>(0755));
  EXPECT_EQ(allButVolumes(), before);
}

// Entries in an order that create never writes are still taken one after the other: a path
// that comes again replaces what came before, a folder's entry may follow its contents, and a
// hard link sees the file written just before it.
TEST_F(HdiutilTest, HandMadeImageInAnyOrderIsTakenInOrder) {
  writeImage(host("/order.dmg"), "Order",
             {fileEntry("twice", "first"), fileEntry("late/f", "in a folder that comes later"),
              folderEntry("late"), fileEntry("twice", "second"), fileEntry("base", "base"),
              hardlinkEntry("link to base", "base"), folderEntry("was a file"),
              fileEntry("was a file/inside", "x")});
  ASSERT_EQ(succeed({"attach", "/order.dmg"}), "/Volumes/Order\n");
  const fs::path v = host("/Volumes/Order");
  EXPECT_EQ(readFile(v / "twice"), "second");
  EXPECT_EQ(readFile(v / "late/f"), "in a folder that comes later");
  EXPECT_EQ(readFile(v / "link to base"), "base");
  EXPECT_EQ(fs::hard_link_count(v / "base"), 2u);
  EXPECT_EQ(readFile(v / "was a file/inside"), "x");
}

/// Enough folders, files and links at `src` that several writers work at once.
void makeManyFolders(const fs::path& src) {
  const mode_t modes[] = {0644, 0664, 0666, 0600, 0755, 0775, 0444, 0640};
  std::mt19937 gen(5);
  for (int d = 0; d < 60; ++d) {
    const fs::path folder =
        src / ("top " + std::to_string(d % 6)) / ("folder " + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < 25; ++f) {
      const fs::path file = folder / ("file " + std::to_string(f));
      // Mostly small, now and then larger than what the writers hold in memory.
      const size_t size = f == 7 && d % 10 == 0 ? 3 * 1024 * 1024 + 17 : gen() % 9000;
      writeFile(file, randomBytes(size, static_cast<unsigned>(d * 100 + f)));
      fs::permissions(file, static_cast<fs::perms>(modes[(d + f) % 8]));
    }
    fs::create_symlink("file 3", folder / "link to a file");
    fs::create_symlink("../folder " + std::to_string((d + 1) % 60), folder / "link to a folder");
    fs::create_hard_link(folder / "file 1", src / ("hard link " + std::to_string(d)));
    ASSERT_EQ(mkfifo((folder / "pipe").c_str(), 0640), 0);
    fs::permissions(folder, static_cast<fs::perms>(d % 5 == 0 ? 0700 : 0755));
  }
  // A path long enough that it is written apart from the others.
  fs::path deep = src;
  for (int i = 0; i < 5; ++i) deep /= std::string(230, static_cast<char>('a' + i));
  fs::create_directories(deep);
  writeFile(deep / "at the bottom", "deep");
  time_t seconds = 1600000000;
  std::vector<fs::path> all;
  for (const auto& e : fs::recursive_directory_iterator(src)) all.push_back(e.path());
  std::sort(all.begin(), all.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const auto& p : all) setTimes(p, seconds += 61, 987654321);
  fs::permissions(src / "top 1", static_cast<fs::perms>(0555));
}

// Everything comes back as it was, modes with group and other write bits included (the writers
// share one umask).
TEST_F(HdiutilTest, RoundTripOfManyFoldersWrittenAtOnce) {
  const ScopedUmask umask(022);
  makeManyFolders(host("/many"));
  const auto before = snapshot(host("/many"), {.folderTimes = true, .linkCounts = true});

  succeed({"create", "-srcfolder", "/many", "-volname", "Many", "/many.dmg"});
  ASSERT_EQ(succeed({"attach", "/many.dmg"}), "/Volumes/Many\n");
  EXPECT_EQ(volumeContents(host("/Volumes/Many")), before);
}

// The reader that fuzzers drive sets how many threads write the volume: with the fewest, one
// more than the fewest, or as many as the machine's, the volume is the same.
class ExtractWorkersTest : public HdiutilTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(ExtractWorkersTest, ExtractsTheSameVolume) {
  const ScopedUmask umask(022);
  makeManyFolders(host("/many"));
  const auto before = snapshot(host("/many"), {.folderTimes = true, .linkCounts = true});
  succeed({"create", "-srcfolder", "/many", "-volname", "Many", "/many.dmg"});
  const fs::path volume = tmp_.path() / "extracted";
  fs::create_directory(volume);
  hdiutil::Warnings warnings;
  const auto name = hdiutil::extractImage(host("/many.dmg"), volume, &warnings, GetParam());
  ASSERT_TRUE(name) << name.error().localizedDescription();
  EXPECT_EQ(name.value(), "Many");
  EXPECT_EQ(snapshot(volume, {.folderTimes = true, .linkCounts = true}), before);
}

INSTANTIATE_TEST_SUITE_P(Counts, ExtractWorkersTest,
                         ::testing::Values(0u, 1u, hdiutil::kMinExtractWorkers, 5u));

// The set of written paths' hashes: a member missed would let a path that comes again be
// written beside the first one, so every member must be found through each growth of the
// array, hashes alike in their low bits and the hash 0 included, and others not.
TEST(HashSetTest, FindsEveryMemberAndNothingElse) {
  hdiutil::HashSet set;
  EXPECT_FALSE(set.contains(0));
  std::vector<uint64_t> members = {0};
  for (uint64_t i = 1; i <= 30000; ++i) members.push_back(i << 12);
  for (const uint64_t m : members) set.insert(m);
  for (const uint64_t m : members) set.insert(m);
  EXPECT_EQ(set.size(), members.size());
  for (const uint64_t m : members) ASSERT_TRUE(set.contains(m)) << m;
  for (uint64_t i = 1; i <= 30000; ++i) ASSERT_FALSE(set.contains((i << 12) + 2)) << i;
}

struct BadImageCase {
  const char* name;
  /// Writes the image at `image`; `outside` is the host folder that must stay untouched.
  std::function<void(HdiutilTest& test, const fs::path& image, const fs::path& outside)> make;
  std::string mentions = "bad.dmg";  ///< in the message, beside the image's name
};
void PrintTo(const BadImageCase& c, std::ostream* os) { *os << c.name; }

class BadImageTest : public HdiutilTest, public ::testing::WithParamInterface<BadImageCase> {};

TEST_P(BadImageTest, IsRefusedAndLeavesNothing) {
  GetParam().make(*this, host("/bad.dmg"), outside());
  const auto before = allButVolumes();
  const RunResult r = hdiutil({"attach", "/bad.dmg"});
  expectFailure(r, 1, "bad.dmg");
  EXPECT_NE(r.err.find(GetParam().mentions), std::string::npos) << r.err;
  EXPECT_TRUE(volumeNames().empty()) << "a partial volume was left in /Volumes";
  EXPECT_EQ(allButVolumes(), before);
}

/// An image made by the tool with a file large enough to be cut inside its data.
void makeToolImage(HdiutilTest& t, const fs::path& image) {
  fs::create_directories(t.host("/goodsrc"));
  writeFile(t.host("/goodsrc/a"), randomBytes(200000, 1));
  writeFile(t.host("/goodsrc/b"), "b");
  t.succeed({"create", "-srcfolder", "/goodsrc", "-volname", "Good", "/good.dmg"});
  fs::copy_file(t.host("/good.dmg"), image);
}

INSTANTIATE_TEST_SUITE_P(
    Hdiutil, BadImageTest,
    ::testing::Values(BadImageCase{"Missing",
                                   [](HdiutilTest&, const fs::path&, const fs::path&) {}},
                      BadImageCase{"Folder", [](HdiutilTest&, const fs::path& i,
                                                const fs::path&) { fs::create_directories(i); }},
                      BadImageCase{"Empty", [](HdiutilTest&, const fs::path& i,
                                               const fs::path&) { writeFile(i, ""); }},
                      BadImageCase{"RandomBytes",
                                   [](HdiutilTest&, const fs::path& i, const fs::path&) {
                                     writeFile(i, randomBytes(65536, 42));
                                   }},
                      BadImageCase{"ForeignTar",
                                   [](HdiutilTest&, const fs::path& i, const fs::path&) {
                                     writeArchive(i, {fileEntry("hello.txt", "hello")},
                                                  ARCHIVE_FORMAT_TAR_USTAR);
                                   }},
                      BadImageCase{"ForeignZip",
                                   [](HdiutilTest&, const fs::path& i, const fs::path&) {
                                     writeArchive(i, {fileEntry("hello.txt", "hello")},
                                                  ARCHIVE_FORMAT_ZIP);
                                   }},
                      BadImageCase{"UnknownHeaderText",
                                   [](HdiutilTest&, const fs::path& i, const fs::path&) {
                                     writeArchive(i,
                                                  {fileEntry(".hdiutil-image", "something else\n"),
                                                   fileEntry("f", "f")},
                                                  ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE);
                                   }},
                      BadImageCase{"CutInsideData",
                                   [](HdiutilTest& test, const fs::path& i, const fs::path&) {
                                     makeToolImage(test, i);
                                     fs::resize_file(i, fs::file_size(i) / 2);
                                   }},
                      BadImageCase{"CutBetweenEntries",
                                   [](HdiutilTest&, const fs::path& i, const fs::path&) {
                                     writeArchive(i,
                                                  imageEntries("Cut", {fileEntry("f", "f")},
                                                               ImageFraming::withoutEnd),
                                                  ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE);
                                   }},
                      BadImageCase{"EntriesAfterTheEnd",
                                   [](HdiutilTest&, const fs::path& i, const fs::path&) {
                                     auto entries = imageEntries("After", {fileEntry("f", "f")});
                                     entries.push_back(fileEntry("late", "late"));
                                     writeArchive(i, entries, ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE);
                                   }},
                      BadImageCase{"DotDotEntry",
                                   [](HdiutilTest&, const fs::path& i, const fs::path&) {
                                     writeImage(i, "V",
                                                {fileEntry("../../../outside/dotdot.txt", "x")});
                                   }},
                      BadImageCase{"DotDotInsideEntry",
                                   [](HdiutilTest&, const fs::path& i, const fs::path&) {
                                     writeImage(i, "V",
                                                {fileEntry("a/../../../../outside/mid.txt", "x")});
                                   }},
                      BadImageCase{"AbsoluteEntry",
                                   [](HdiutilTest&, const fs::path& i, const fs::path& o) {
                                     writeImage(i, "V",
                                                {fileEntry((o / "absolute.txt").string(), "x")});
                                   }},
                      BadImageCase{"WriteThroughAbsoluteLink",
                                   [](HdiutilTest&, const fs::path& i, const fs::path& o) {
                                     writeImage(i, "V",
                                                {symlinkEntry("link", o.string()),
                                                 fileEntry("link/through.txt", "x")});
                                   }},
                      BadImageCase{"WriteThroughRelativeLink",
                                   [](HdiutilTest&, const fs::path& i, const fs::path&) {
                                     writeImage(i, "V",
                                                {symlinkEntry("link", "../../../outside"),
                                                 fileEntry("link/through.txt", "x")});
                                   }},
                      BadImageCase{"ReplaceFileThroughLink",
                                   [](HdiutilTest&, const fs::path& i, const fs::path& o) {
                                     writeImage(i, "V",
                                                {symlinkEntry("d", o.string()),
                                                 fileEntry("d/victim.txt", "overwritten")});
                                   }},
                      BadImageCase{"HardLinkClimbing",
                                   [](HdiutilTest&, const fs::path& i, const fs::path&) {
                                     writeImage(
                                         i, "V",
                                         {hardlinkEntry("h", "../../../outside/victim.txt")});
                                   }},
                      BadImageCase{"HardLinkAbsolute",
                                   [](HdiutilTest&, const fs::path& i, const fs::path& o) {
                                     writeImage(i, "V",
                                                {hardlinkEntry("h", (o / "victim.txt").string())});
                                   }},
                      BadImageCase{"HardLinkThroughLink",
                                   [](HdiutilTest&, const fs::path& i, const fs::path& o) {
                                     writeImage(i, "V",
                                                {symlinkEntry("link", o.string()),
                                                 hardlinkEntry("h", "link/victim.txt")});
                                   }},
                      BadImageCase{"ReservedName",
                                   [](HdiutilTest&, const fs::path& i, const fs::path&) {
                                     writeImage(i, "V", {fileEntry("./.hdiutil-volume", "forged")});
                                   }},
                      BadImageCase{"DeviceFile",
                                   [](HdiutilTest&, const fs::path& i, const fs::path&) {
                                     ArchiveEntry device;
                                     device.kind = ArchiveEntry::Kind::charDevice;
                                     device.path = "null";
                                     writeImage(i, "V", {device});
                                   }},
                      BadImageCase{"VolumeNameClimbing",
                                   [](HdiutilTest&, const fs::path& i, const fs::path&) {
                                     writeImage(i, "../../outside/volume", {fileEntry("f", "f")});
                                   }},
                      BadImageCase{"FirstLayoutWithoutDigest",
                                   [](HdiutilTest&, const fs::path& i, const fs::path&) {
                                     writeArchive(i,
                                                  imageEntries("Old", {fileEntry("f", "f")},
                                                               ImageFraming::firstLayout),
                                                  ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE);
                                   },
                                   "without a digest"},
                      BadImageCase{"VolumeNameReserved",
                                   [](HdiutilTest&, const fs::path& i, const fs::path&) {
                                     writeImage(i, ".hdiutil-attaching-1-0", {fileEntry("f", "f")});
                                   },
                                   "reserved"},
                      BadImageCase{"VolumeNameDotDot",
                                   [](HdiutilTest&, const fs::path& i, const fs::path&) {
                                     writeImage(i, "..", {fileEntry("f", "f")});
                                   }}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// ---- Damage to an image that create made ----

/// An image made by the tool, and where its parts lie in its bytes.
struct ImageMap {
  std::string bytes;
  size_t bigData = 0;  ///< the first byte of big.bin's data
  size_t bigSize = 0;
  size_t smallData = 0;
  size_t smallHeader = 0;   ///< the tar header of small.txt
  size_t bigPaxMtime = 0;   ///< the first digit of big.bin's time in its pax header
  size_t volumeName = 0;    ///< the volume name in the first entry
  size_t layoutDigit = 0;   ///< the layout number in the first entry
  size_t endPaxRecord = 0;  ///< the "hdrcharset" record in the end entry's pax header
  size_t endRecord = 0;     ///< the end entry's data

  size_t size() const { return bytes.size(); }
};

constexpr const char* kSmallContents = "contents of the small file\n";

/// The tar header of the entry named `name`: a 512-byte block that begins with the name.
size_t tarHeaderOf(const std::string& bytes, const std::string& name) {
  for (size_t at = bytes.find(name + '\0'); at != std::string::npos;
       at = bytes.find(name + '\0', at + 1)) {
    if (at % 512 == 0) return at;
  }
  return std::string::npos;
}

/// Finds `what` in `bytes` after `from`; fails the test when it is not there.
size_t findOrFail(const std::string& bytes, const std::string& what, size_t from = 0) {
  const size_t at = bytes.find(what, from);
  EXPECT_NE(at, std::string::npos) << "no \"" << what << "\" in the image";
  return at == std::string::npos ? 0 : at;
}

class ImageDamageTest : public HdiutilTest {
 public:
  /// Makes /good.dmg of a tree with a large file, a small one, a folder and a link.
  ImageMap makeImage() {
    const std::string big = randomBytes(3 * 1024 * 1024 + 123, 11);
    fs::create_directories(host("/goodsrc/folder"));
    writeFile(host("/goodsrc/big.bin"), big);
    writeFile(host("/goodsrc/folder/small.txt"), kSmallContents);
    fs::create_symlink("folder/small.txt", host("/goodsrc/link"));
    succeed({"create", "-srcfolder", "/goodsrc", "-volname", "Good", "/good.dmg"});

    ImageMap m;
    m.bytes = readFile(host("/good.dmg")).value_or("");
    m.bigSize = big.size();
    m.bigData = findOrFail(m.bytes, big.substr(0, 64));
    m.smallData = findOrFail(m.bytes, kSmallContents);
    m.smallHeader = tarHeaderOf(m.bytes, "folder/small.txt");
    EXPECT_NE(m.smallHeader, std::string::npos);
    m.bigPaxMtime = findOrFail(m.bytes, "mtime=", findOrFail(m.bytes, "PaxHeader/big.bin")) + 6;
    m.volumeName = findOrFail(m.bytes, "volume-name Good\n") + 12;
    m.layoutDigit = findOrFail(m.bytes, "hdiutil-image 2\n") + 14;
    m.endRecord = findOrFail(m.bytes, "hdiutil-image end\nsha256 ");
    m.endPaxRecord = findOrFail(m.bytes, "hdrcharset=BINARY", m.endRecord - 1536);
    return m;
  }
};

TEST_F(ImageDamageTest, TheUndamagedImageAttaches) {
  const ImageMap m = makeImage();
  ASSERT_GT(m.bigData, 0u);
  EXPECT_EQ(m.endRecord, m.size() - 1536) << "the end record is not where attach looks for it";
  ASSERT_EQ(succeed({"attach", "/good.dmg"}), "/Volumes/Good\n");
  EXPECT_EQ(volumeContents(host("/Volumes/Good")), volumeContents(host("/goodsrc")));
}

struct DamageCase {
  const char* name;
  /// Changes the image's bytes.
  std::function<void(std::string& bytes, const ImageMap& m)> damage;
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

/// Flips one bit of the byte that `where` finds.
DamageCase flip(const char* name, std::function<size_t(const ImageMap&)> where,
                unsigned char mask = 0x01) {
  return {name, [where = std::move(where), mask](std::string& b, const ImageMap& m) {
            b.at(where(m)) = static_cast<char>(b.at(where(m)) ^ mask);
          }};
}

/// Cuts the image to the length that `length` gives.
DamageCase cut(const char* name, std::function<size_t(const ImageMap&)> length) {
  return {name,
          [length = std::move(length)](std::string& b, const ImageMap& m) { b.resize(length(m)); }};
}

class ImageDamageRefusal : public ImageDamageTest,
                           public ::testing::WithParamInterface<DamageCase> {};

TEST_P(ImageDamageRefusal, IsRefusedAndLeavesNothing) {
  const ImageMap m = makeImage();
  std::string bytes = m.bytes;
  GetParam().damage(bytes, m);
  ASSERT_NE(bytes, m.bytes);
  writeFile(host("/bad.dmg"), bytes);
  const auto before = allButVolumes();

  expectFailure(hdiutil({"attach", "/bad.dmg"}), 1, "damaged");
  EXPECT_TRUE(volumeNames().empty()) << "something was left in /Volumes";
  EXPECT_EQ(allButVolumes(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Hdiutil, ImageDamageRefusal,
    ::testing::Values(
        flip("StartOfALargeFile", [](const ImageMap& m) { return m.bigData; }),
        flip("MiddleOfALargeFile", [](const ImageMap& m) { return m.bigData + m.bigSize / 2; }),
        flip("EndOfALargeFile", [](const ImageMap& m) { return m.bigData + m.bigSize - 1; }),
        flip("SmallFile", [](const ImageMap& m) { return m.smallData + 3; }),
        // Caught by the tar header's checksum as well.
        flip("TarHeaderOfAFile", [](const ImageMap& m) { return m.smallHeader + 101; }),
        // Only the digest catches these: the changed header still reads well.
        flip("TimeInAPaxHeader", [](const ImageMap& m) { return m.bigPaxMtime + 3; }),
        flip("VolumeName", [](const ImageMap& m) { return m.volumeName; }),
        // "2" becomes "1": an image of the first layout, which had no digest.
        flip(
            "LayoutTurnedIntoTheFirst", [](const ImageMap& m) { return m.layoutDigit; }, 0x03),
        flip("PaxHeaderOfTheEndEntry", [](const ImageMap& m) { return m.endPaxRecord + 12; }),
        flip("TarHeaderOfTheEndEntry", [](const ImageMap& m) { return m.endRecord - 512 + 101; }),
        // Another hex digit, so that the record still reads as one.
        DamageCase{"DigestInTheEndRecord",
                   [](std::string& b, const ImageMap& m) {
                     char& digit = b.at(m.endRecord + 40);
                     digit = digit == '0' ? '1' : '0';
                   }},
        flip("TextOfTheEndRecord", [](const ImageMap& m) { return m.endRecord + 3; }),
        flip("PaddingAfterTheEndRecord", [](const ImageMap& m) { return m.endRecord + 200; }),
        flip("FirstClosingBlock", [](const ImageMap& m) { return m.size() - 1024; }),
        flip("LastByte", [](const ImageMap& m) { return m.size() - 1; }),
        cut("CutInsideTheFirstEntry", [](const ImageMap& m) { return m.volumeName + 2; }),
        cut("CutBeforeASmallFile", [](const ImageMap& m) { return m.smallHeader; }),
        cut("CutInsideALargeFile", [](const ImageMap& m) { return m.bigData + m.bigSize / 2; }),
        cut("CutBeforeTheEndEntry", [](const ImageMap& m) { return m.endRecord - 1024; }),
        cut("CutInsideTheEndRecord", [](const ImageMap& m) { return m.endRecord + 50; }),
        cut("CutTheClosingBlocks", [](const ImageMap& m) { return m.size() - 1024; }),
        cut("CutTheLastByte", [](const ImageMap& m) { return m.size() - 1; }),
        DamageCase{"OneByteMore", [](std::string& b, const ImageMap&) { b += '\0'; }},
        DamageCase{"OneBlockMore",
                   [](std::string& b, const ImageMap&) { b += std::string(512, '\0'); }}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class UsageTest : public HdiutilTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageTest, PrintsUsageAndExitsTwo) {
  fs::create_directories(host("/src"));
  const auto before = snapshot(root());
  const RunResult r = hdiutil(GetParam().args);
  EXPECT_EQ(r.exitCode(), 2) << r.err;
  EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
  EXPECT_EQ(snapshot(root()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Hdiutil, UsageTest,
    ::testing::Values(UsageCase{"NoVerb", {}}, UsageCase{"UnknownVerb", {"mount", "/x.dmg"}},
                      UsageCase{"CreateWithoutAnything", {"create"}},
                      UsageCase{"CreateWithoutImage", {"create", "-srcfolder", "/src"}},
                      UsageCase{"CreateWithoutSource", {"create", "/x.dmg"}},
                      UsageCase{"OptionWithoutValue", {"create", "/x.dmg", "-srcfolder"}},
                      UsageCase{"UnknownOption", {"create", "-srcfolder", "/src", "-x", "/x.dmg"}},
                      UsageCase{"TwoImages", {"create", "-srcfolder", "/src", "/x.dmg", "/y.dmg"}},
                      UsageCase{"AttachWithoutImage", {"attach"}},
                      UsageCase{"AttachTwoImages", {"attach", "/a.dmg", "/b.dmg"}},
                      UsageCase{"DetachWithoutPath", {"detach"}},
                      UsageCase{"DetachEmptyPath", {"detach", ""}},
                      UsageCase{"EmptySource", {"create", "-srcfolder", "", "/x.dmg"}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The names it quotes are escaped (platform/text.h): no name or entry of an image can make a
// line of its messages or drive a terminal. The mount path attach prints for a program to read
// is the path itself (a terminal gets it escaped; a volume name holds no C0 control, so it is
// always one line).
TEST_F(HdiutilTest, NamesInItsOutputAndMessagesAreEscapedOnOneLine) {
  writeFile(host("/src/f"), "f\n");
  const std::string name =
      "App\xC2\x85"
      "forged\xE2\x80\xAE";
  const std::string shown = "App\\u{0085}forged\\u{202E}";
  succeed({"create", "-srcfolder", "/src", "-volname", name, "/App.dmg"});
  EXPECT_EQ(succeed({"attach", "/App.dmg"}), "/Volumes/" + name + "\n");
  EXPECT_TRUE(fs::is_directory(host("/Volumes/" + name))) << "the volume keeps its own name";
  EXPECT_EQ(succeed({"detach", "/Volumes/" + name}), "\"/Volumes/" + shown + "\" ejected.\n");

  const std::string controls =
      "\x1B]0;pwned\x07\x1B[2J\n"
      "forged";
  const std::string controlsShown = "\\x1B]0;pwned\\x07\\x1B[2J\\nforged";
  writeImage(host("/link.dmg"), "V", {fileEntry("f", "f"), hardlinkEntry("h", controls)});
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string mentions;
  };
  const Case cases[] = {
      {{"create", "-srcfolder", "/src", "-volname", "V" + controls, "/V.dmg"},
       1,
       "(volume name \"V" + controlsShown + "\")"},
      {{"attach", "/Missing" + controls + ".dmg"},
       1,
       "could not attach \"/Missing" + controlsShown + ".dmg\""},
      // libarchive's own message quotes the target.
      {{"attach", "/link.dmg"}, 1, "'" + controlsShown + "'"},
      {{"detach", "/Volumes/" + controls}, 1, "\"/Volumes/" + controlsShown + "\""},
      {{"mount" + controls}, 2, "hdiutil: unknown verb \"mount" + controlsShown + "\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mentions);
    const RunResult r = hdiutil(c.args);
    expectFailure(r, c.exitCode, c.mentions);
    EXPECT_EQ(testsupport::findLineControl(r.err, true), std::string::npos) << r.err;
  }
}

/// A pseudo-terminal in raw mode (what is written to it arrives as it is), closed when this
/// goes.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    termios raw{};
    if (::tcgetattr(slave_, &raw) == 0) {
      ::cfmakeraw(&raw);
      (void)::tcsetattr(slave_, TCSANOW, &raw);
    }
  }
  ~PseudoTerminal() {
    closeSlave();
    if (master_ >= 0) ::close(master_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  bool opened() const { return master_ >= 0 && slave_ >= 0; }
  /// The path a program opens to write on the terminal.
  std::string slavePath() const { return ::ttyname(slave_); }
  /// Lets the terminal end with the last program that has it open.
  void closeSlave() {
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
  }
  /// Everything written on the terminal until every program that had it open closed it (the
  /// slave closed here first); what arrived up to then when that takes over `limit`.
  std::string readToTheEnd(std::chrono::milliseconds limit) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd fd{master_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
        ADD_FAILURE() << "the terminal did not close";
        return out;
      }
      char buffer[4096];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) {
        out.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno == EIO) {
        return out;  // no program has it open any longer
      } else if (errno != EINTR && errno != EAGAIN) {
        ADD_FAILURE() << "reading the terminal: " << std::strerror(errno);
        return out;
      }
    }
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// On a terminal, where a name could drive it, attach writes the mount path escaped, as the log
// does; to a program (the test above) the path as it is.
TEST_F(HdiutilTest, AttachWritesTheMountPathEscapedOnATerminal) {
  PseudoTerminal terminal;
  if (!terminal.opened()) GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
  writeFile(host("/src/f"), "f\n");
  const std::string name =
      "App\xC2\x85"
      "forged\xE2\x80\xAE";
  succeed({"create", "-srcfolder", "/src", "-volname", name, "/App.dmg"});
  std::string out;
  {
    testsupport::Child attach({HDIUTIL_PATH, "attach", "/App.dmg"},
                              {{"UPDATER_SYSROOT", root().string()}},
                              {.outFile = terminal.slavePath(), .errFile = tmp_ / "err"});
    terminal.closeSlave();
    out = terminal.readToTheEnd(std::chrono::seconds(60));
    const auto status = attach.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << "attach did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << *status << " " << readFile(tmp_ / "err").value_or("");
  }
  EXPECT_EQ(out, "/Volumes/App\\u{0085}forged\\u{202E}\n");
  EXPECT_EQ(testsupport::findLineControl(out, true), std::string::npos) << out;
  EXPECT_TRUE(fs::is_directory(host("/Volumes/" + name))) << "the volume keeps its own name";
  succeed({"detach", "/Volumes/" + name});
}

}  // namespace
}  // namespace hdiutil_test
