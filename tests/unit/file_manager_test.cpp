// FileManager on the Linux host: whole items by path inside the system root. Every fault
// provoked here holds for root too (the CI runs as root): nothing relies on permissions.
#include "platform/file_manager.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "files.h"
#include "items.h"
#include "linux/syscall_tracer.h"
#include "process.h"
#include "process_root.h"
#include "temp_dir.h"
#include "tree_snapshot.h"
#include "utf8.h"

namespace {

namespace fs = std::filesystem;
using platform::CopyDestination;
using platform::FileManager;
using platform::FileURL;
using platform::RemoveMode;
using platform::WriteMode;

class FileManagerTest : public ::testing::Test {
 protected:
  /// Makes the file `relative` in the temporary folder with `bytes`.
  void file(const std::string& relative, const std::string& bytes = "content") {
    fs::create_directories(fs::path(dir.host(relative)).parent_path());
    testsupport::writeFile(dir.host(relative), bytes, 0644);
  }
  void folder(const std::string& relative) { fs::create_directories(dir.host(relative)); }
  void link(const std::string& target, const std::string& relative) {
    ASSERT_EQ(::symlink(target.c_str(), dir.host(relative).c_str()), 0) << relative;
  }
  bool onHost(const std::string& relative) const {
    struct stat st {};
    return ::lstat(dir.host(relative).c_str(), &st) == 0;
  }
  std::string contentOf(const std::string& relative) const {
    return testsupport::readFile(dir.host(relative)).value_or("<missing>");
  }

  testsupport::RootTempDir dir{"/Applications"};
  const FileManager fm{};
};

TEST_F(FileManagerTest, FileExistsForEveryKindOfItemAndNotForMissingOnes) {
  file("file");
  folder("Folder.app/Contents");
  link("nowhere", "dangling");
  link("Folder.app", "to-folder");
  EXPECT_TRUE(fm.fileExists(dir.path("file")));
  EXPECT_TRUE(fm.fileExists(dir.path("Folder.app")));
  EXPECT_TRUE(fm.fileExists(dir.path("Folder.app/")));
  EXPECT_TRUE(fm.fileExists(dir.path("dangling")));
  EXPECT_TRUE(fm.fileExists(dir.path("to-folder")));
  EXPECT_FALSE(fm.fileExists(dir.path("missing")));
  EXPECT_FALSE(fm.fileExists(dir.path("file/below-a-file")));
  // The path is inside the root: the same path on the host is not looked at.
  EXPECT_FALSE(fm.fileExists(dir.host("file")));
}

TEST_F(FileManagerTest, MoveItemMovesAWholeTree) {
  file("Old.app/Contents/MacOS/Old", "binary");
  ASSERT_TRUE(fm.moveItem(dir.path("Old.app"), dir.path("New.app")).ok());
  EXPECT_FALSE(onHost("Old.app"));
  EXPECT_EQ(contentOf("New.app/Contents/MacOS/Old"), "binary");
}

TEST_F(FileManagerTest, MoveItemNeverReplacesAnExistingDestination) {
  file("A.app/Contents/Info.plist", "source");
  file("file", "destination file");
  folder("Folder.app/Contents");
  folder("Empty.app");
  link("nowhere", "dangling");
  for (const char* destination : {"file", "Folder.app", "Empty.app", "dangling"}) {
    SCOPED_TRACE(destination);
    const auto moved = fm.moveItem(dir.path("A.app"), dir.path(destination));
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().code(), std::errc::file_exists);
    EXPECT_EQ(contentOf("A.app/Contents/Info.plist"), "source");
  }
  EXPECT_EQ(contentOf("file"), "destination file");
  EXPECT_TRUE(fs::is_directory(dir.host("Folder.app/Contents")));
  EXPECT_TRUE(fs::is_empty(dir.host("Empty.app")));
  EXPECT_TRUE(fs::is_symlink(dir.host("dangling")));
  EXPECT_FALSE(onHost("nowhere"));
}

TEST_F(FileManagerTest, MoveItemOfAMissingSourceFails) {
  const auto moved = fm.moveItem(dir.path("missing.app"), dir.path("New.app"));
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().code(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(onHost("New.app"));
}

TEST_F(FileManagerTest, MoveItemMovesALinkNotItsTarget) {
  folder("Target");
  file("Target/inside");
  link("Target", "link");
  ASSERT_TRUE(fm.moveItem(dir.path("link"), dir.path("moved")).ok());
  EXPECT_TRUE(fs::is_symlink(dir.host("moved")));
  EXPECT_EQ(fs::read_symlink(dir.host("moved")), "Target");
  EXPECT_EQ(contentOf("Target/inside"), "content");
}

TEST_F(FileManagerTest, CopyItemCopiesATreeWithModesTimesAndLinks) {
  file("A.app/Contents/MacOS/A", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(dir.host("A.app/Contents/MacOS/A").c_str(), 0755), 0);
  file("A.app/Contents/Resources/empty", "");
  file("A.app/Contents/Resources/.hidden", "hidden");
  link("../MacOS/A", "A.app/Contents/Resources/relative-link");
  link("/etc/passwd", "A.app/Contents/Resources/absolute-link");
  link("missing", "A.app/Contents/dangling");
  ASSERT_EQ(::mkfifo(dir.host("A.app/Contents/pipe").c_str(), 0600), 0);
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  fs::last_write_time(dir.host("A.app/Contents/MacOS/A"), old);
  // Extended attributes travel with the copy where the file system has them.
  const std::string attribute = "quarantine-free";
  const bool hasXattrs = ::setxattr(dir.host("A.app/Contents/MacOS/A").c_str(), "user.unit-test",
                                    attribute.data(), attribute.size(), 0) == 0;

  ASSERT_TRUE(fm.copyItem(dir.path("A.app"), dir.path("B.app")).ok());

  EXPECT_EQ(contentOf("B.app/Contents/MacOS/A"), "#!/bin/sh\n");
  EXPECT_EQ(fs::status(dir.host("B.app/Contents/MacOS/A")).permissions() & fs::perms::mask,
            fs::perms(0755));
  EXPECT_EQ(fs::last_write_time(dir.host("B.app/Contents/MacOS/A")), old);
  EXPECT_EQ(contentOf("B.app/Contents/Resources/empty"), "");
  EXPECT_EQ(contentOf("B.app/Contents/Resources/.hidden"), "hidden");
  EXPECT_EQ(fs::read_symlink(dir.host("B.app/Contents/Resources/relative-link")), "../MacOS/A");
  EXPECT_EQ(fs::read_symlink(dir.host("B.app/Contents/Resources/absolute-link")), "/etc/passwd");
  EXPECT_EQ(fs::read_symlink(dir.host("B.app/Contents/dangling")), "missing");
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir.host("B.app/Contents/pipe"))));
  if (hasXattrs) {
    char value[64] = {};
    const ssize_t n = ::getxattr(dir.host("B.app/Contents/MacOS/A").c_str(), "user.unit-test",
                                 value, sizeof value);
    EXPECT_EQ(n >= 0 ? std::string(value, static_cast<size_t>(n)) : "<none>", attribute);
  }
  // The source is untouched.
  EXPECT_EQ(contentOf("A.app/Contents/MacOS/A"), "#!/bin/sh\n");
}

TEST_F(FileManagerTest, CopyItemNeverReplacesAnExistingDestination) {
  file("A.app/Contents/Info.plist", "source");
  file("file", "destination file");
  folder("Folder.app");
  link("nowhere", "dangling");
  for (const char* destination : {"file", "Folder.app", "dangling"}) {
    SCOPED_TRACE(destination);
    const auto copied = fm.copyItem(dir.path("A.app"), dir.path(destination));
    ASSERT_FALSE(copied.ok());
    EXPECT_EQ(copied.error().code(), std::errc::file_exists);
  }
  EXPECT_EQ(contentOf("file"), "destination file");
  EXPECT_TRUE(fs::is_empty(dir.host("Folder.app")));
  EXPECT_FALSE(onHost("nowhere")) << "the copy went through the dangling link";
}

TEST_F(FileManagerTest, CopyItemOfAMissingSourceFails) {
  const auto copied = fm.copyItem(dir.path("missing.app"), dir.path("B.app"));
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error().code(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(onHost("B.app"));
}

TEST_F(FileManagerTest, RemoveItemRemovesAWholeTree) {
  file("Old.app/Contents/MacOS/Old");
  file("Old.app/Contents/Resources/deep/er/file");
  link("missing", "Old.app/Contents/dangling");
  ASSERT_TRUE(fm.removeItem(dir.path("Old.app")).ok());
  EXPECT_FALSE(onHost("Old.app"));
}

TEST_F(FileManagerTest, RemoveItemOfAMissingItemFails) {
  const auto removed = fm.removeItem(dir.path("missing.app"));
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().code(), std::errc::no_such_file_or_directory);
}

TEST_F(FileManagerTest, RemoveItemRemovesALinkAndNotWhatItPointsTo) {
  testsupport::RootTempDir outside("/Users");
  fs::create_directories(outside.host("Documents"));
  testsupport::writeFile(outside.host("Documents/keep"), "precious", 0644);
  link(outside.host("Documents"), "link-to-folder");
  link(outside.host("Documents/keep"), "link-to-file");
  folder("Folder.app");
  link(outside.host("Documents"), "Folder.app/link-inside");

  ASSERT_TRUE(fm.removeItem(dir.path("link-to-folder")).ok());
  ASSERT_TRUE(fm.removeItem(dir.path("link-to-file")).ok());
  ASSERT_TRUE(fm.removeItem(dir.path("Folder.app")).ok());
  EXPECT_FALSE(onHost("link-to-folder"));
  EXPECT_FALSE(onHost("link-to-file"));
  EXPECT_FALSE(onHost("Folder.app"));
  EXPECT_EQ(testsupport::readFile(outside.host("Documents/keep")), "precious");
}

TEST_F(FileManagerTest, ContentsOfDirectoryListsBareNamesInByteOrder) {
  for (const char* name : {"b", "B", "a", ".hidden", "Caf\xC3\xA9", "z", "10", "9", "Space d"}) {
    file(name);
  }
  folder("sub.app/Contents");
  link("nowhere", "dangling");
  const auto entries = fm.contentsOfDirectory(dir.path());
  ASSERT_TRUE(entries.ok()) << entries.error().localizedDescription();
  const std::vector<std::string> expected = {
      ".hidden", "10", "9", "B", "Caf\xC3\xA9", "Space d", "a", "b", "dangling", "sub.app", "z"};
  EXPECT_EQ(entries.value(), expected);
}

TEST_F(FileManagerTest, ContentsOfAnEmptyFolderIsEmpty) {
  folder("Download");
  const auto entries = fm.contentsOfDirectory(dir.path("Download"));
  ASSERT_TRUE(entries.ok());
  EXPECT_TRUE(entries.value().empty());
}

TEST_F(FileManagerTest, ContentsOfDirectoryFailsOnAMissingFolderAndOnAFile) {
  file("file");
  const auto missing = fm.contentsOfDirectory(dir.path("Download"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
  const auto notFolder = fm.contentsOfDirectory(dir.path("file"));
  ASSERT_FALSE(notFolder.ok());
  EXPECT_EQ(notFolder.error().code(), std::errc::not_a_directory);
}

TEST_F(FileManagerTest, WriteDataCreatesAFileWithExactlyTheBytes) {
  const std::string bytes("line\n\0binary\xFF", 13);
  for (const auto mode : {WriteMode::kCreateOrFail, WriteMode::kOverwriteInPlace}) {
    const std::string name = mode == WriteMode::kCreateOrFail ? "fail.txt" : "replace.txt";
    SCOPED_TRACE(name);
    ASSERT_TRUE(fm.writeData(bytes, FileURL::fromPath(dir.path(name)), mode).ok());
    EXPECT_EQ(contentOf(name), bytes);
  }
}

TEST_F(FileManagerTest, WriteDataCreateOrFailRefusesAnyExistingItem) {
  testsupport::RootTempDir outside("/Users");
  testsupport::writeFile(outside.host("target"), "target content", 0644);
  file("Log.txt", "old log");
  link(outside.host("target"), "link-to-file");
  link(outside.host("created-through-link"), "dangling");
  for (const char* name : {"Log.txt", "link-to-file", "dangling"}) {
    SCOPED_TRACE(name);
    const auto written =
        fm.writeData("new log", FileURL::fromPath(dir.path(name)), WriteMode::kCreateOrFail);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().code(), std::errc::file_exists);
  }
  EXPECT_EQ(contentOf("Log.txt"), "old log");
  EXPECT_EQ(testsupport::readFile(outside.host("target")), "target content");
  EXPECT_FALSE(fs::exists(outside.host("created-through-link")));
}

TEST_F(FileManagerTest, WriteDataOverwriteInPlaceReplacesTheWholeContentOfALonelyFile) {
  file("Log.txt", "a much longer old log that must not survive in part");
  struct stat before {};
  ASSERT_EQ(::lstat(dir.host("Log.txt").c_str(), &before), 0);
  ASSERT_TRUE(
      fm.writeData("short", FileURL::fromPath(dir.path("Log.txt")), WriteMode::kOverwriteInPlace)
          .ok());
  EXPECT_EQ(contentOf("Log.txt"), "short");
  struct stat after {};
  ASSERT_EQ(::lstat(dir.host("Log.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "written in place, not replaced";
}

TEST_F(FileManagerTest, WriteDataOverwriteInPlaceRefusesAFileWithAnotherName) {
  testsupport::RootTempDir outside("/Users");
  testsupport::writeFile(outside.host("target"), "target content", 0644);
  ASSERT_EQ(::link(outside.host("target").c_str(), dir.host("Log.txt").c_str()), 0);
  const auto written =
      fm.writeData("new", FileURL::fromPath(dir.path("Log.txt")), WriteMode::kOverwriteInPlace);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().code(), std::errc::too_many_links);
  EXPECT_EQ(testsupport::readFile(outside.host("target")), "target content");
}

TEST_F(FileManagerTest, WriteDataNeverWritesThroughALink) {
  testsupport::RootTempDir outside("/Users");
  testsupport::writeFile(outside.host("target"), "target content", 0644);
  link(outside.host("target"), "link");
  for (const auto mode : {WriteMode::kCreateOrFail, WriteMode::kOverwriteInPlace}) {
    (void)fm.writeData("new", FileURL::fromPath(dir.path("link")), mode);
    EXPECT_EQ(testsupport::readFile(outside.host("target")), "target content");
  }
}

TEST_F(FileManagerTest, WriteDataIntoAMissingFolderFails) {
  const auto written =
      fm.writeData("x", FileURL::fromPath(dir.path("missing/Log.txt")), WriteMode::kCreateOrFail);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().code(), std::errc::no_such_file_or_directory);
}

TEST_F(FileManagerTest, ErrorsNameThePathInsideTheRoot) {
  file("file");
  const std::string missing = dir.path("Missing.app");
  ASSERT_EQ(missing.rfind("/Applications/", 0), 0u);
  const platform::Result<> results[] = {
      fm.moveItem(missing, dir.path("New.app")),
      fm.copyItem(missing, dir.path("New.app")),
      fm.removeItem(missing),
      fm.writeData("x", FileURL::fromPath(missing + "/Log.txt"), WriteMode::kCreateOrFail),
  };
  for (const auto& result : results) {
    ASSERT_FALSE(result.ok());
    const std::string text = result.error().localizedDescription();
    SCOPED_TRACE(text);
    EXPECT_NE(text.find("\"" + missing), std::string::npos);
    EXPECT_EQ(text.find(testsupport::processRoot()), std::string::npos);
    EXPECT_NE(result.error().description().find(text), std::string::npos);
  }
  const auto listing = fm.contentsOfDirectory(missing);
  ASSERT_FALSE(listing.ok());
  EXPECT_NE(listing.error().localizedDescription().find(missing), std::string::npos);
  EXPECT_EQ(listing.error().localizedDescription().find(testsupport::processRoot()),
            std::string::npos);
  const auto exists = fm.copyItem(dir.path("file"), dir.path("file"));
  ASSERT_FALSE(exists.ok());
  EXPECT_EQ(exists.error().localizedDescription().find(testsupport::processRoot()),
            std::string::npos);
}

TEST_F(FileManagerTest, ErrorsQuotePathsEscapedOnOneLine) {
  const std::string missing = dir.path(
      "Missing\x1B[2J\n"
      "forged \"x\"\xE2\x80\xAE.app");
  // Up to the end of the name: the path of the write goes on past it.
  const std::string shown = "\"" + dir.path("Missing") + "\\x1B[2J\\nforged \\\"x\\\"\\u{202E}.app";
  const platform::Result<> results[] = {
      fm.moveItem(missing, dir.path("New.app")),
      fm.copyItem(missing, dir.path("New.app")),
      fm.removeItem(missing),
      fm.synchronizeItem(missing),
      fm.writeData("x", FileURL::fromPath(missing + "/Log.txt"), WriteMode::kCreateOrFail),
  };
  std::vector<std::string> texts;
  for (const auto& result : results) {
    ASSERT_FALSE(result.ok());
    texts.push_back(result.error().localizedDescription());
  }
  const auto listing = fm.contentsOfDirectory(missing);
  ASSERT_FALSE(listing.ok());
  texts.push_back(listing.error().localizedDescription());
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_NE(text.find(shown), std::string::npos);
    EXPECT_EQ(testsupport::findLineControl(text), std::string::npos);
  }
}

// A folder to be filled by a copy later: whatever the umask, no other account may look into it
// or put anything in it meanwhile.
TEST_F(FileManagerTest, CreateDirectoryMakesAnEmptyFolderOnlyItsAccountMayUse) {
  for (const mode_t umask : {0000, 0022, 0027, 0077}) {
    const std::string name = "Staging-" + std::to_string(umask);
    SCOPED_TRACE(name);
    const mode_t old = ::umask(umask);
    const auto made = fm.createDirectory(dir.path(name));
    ::umask(old);
    ASSERT_TRUE(made.ok()) << made.error().localizedDescription();
    struct stat st {};
    ASSERT_EQ(::lstat(dir.host(name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_TRUE(fs::is_empty(dir.host(name)));
  }
}

TEST_F(FileManagerTest, CreateDirectoryFailsWhenAnythingIsThere) {
  file("file", "theirs");
  folder("Empty.app");
  folder("Target");
  link("Target", "to-folder");
  link("nowhere", "dangling");
  const auto before = testsupport::snapshot(dir.host());
  for (const char* name : {"file", "Empty.app", "to-folder", "dangling"}) {
    SCOPED_TRACE(name);
    const auto made = fm.createDirectory(dir.path(name));
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().localizedDescription(),
              "could not make the folder \"" + dir.path(name) + "\": File exists");
  }
  EXPECT_EQ(testsupport::snapshotDifference(testsupport::snapshot(dir.host()), before), "")
      << "nothing made, through a link either";
  const auto below = fm.createDirectory(dir.path("Missing/Staging"));
  ASSERT_FALSE(below.ok());
  EXPECT_EQ(below.error().code(), std::errc::no_such_file_or_directory);
}

// The copy fills the very folder that was made for it, which then looks as a copy made from
// nothing would: the source folder's mode, times and attributes.
TEST_F(FileManagerTest, CopyIntoAnEmptyFolderFillsItAsTheSourceFolder) {
  file("A.app/Contents/MacOS/A", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(dir.host("A.app/Contents/MacOS/A").c_str(), 0755), 0);
  file("A.app/Contents/Info.plist", "info");
  link("MacOS/A", "A.app/Contents/link");
  const std::string attribute = "from the source";
  const bool hasXattrs = ::setxattr(dir.host("A.app").c_str(), "user.unit-test", attribute.data(),
                                    attribute.size(), 0) == 0;
  ASSERT_EQ(::chmod(dir.host("A.app").c_str(), 0751), 0);
  testsupport::setTimes(dir.host("A.app"), 1000000000, 123456789);
  ASSERT_TRUE(fm.createDirectory(dir.path("Staging")).ok());
  const auto made = fm.itemIdentity(dir.path("Staging"));
  ASSERT_TRUE(made.has_value());

  const auto copied =
      fm.copyItem(dir.path("A.app"), dir.path("Staging"), {}, CopyDestination::kEmptyFolder);
  ASSERT_TRUE(copied.ok()) << copied.error().localizedDescription();

  EXPECT_EQ(fm.itemIdentity(dir.path("Staging")), made) << "filled, not made again";
  EXPECT_EQ(testsupport::treeDifference(dir.host("Staging"), dir.host("A.app"),
                                        {.userXattrs = hasXattrs, .top = true}),
            "");
}

/// What stands at the source ("Src") and the destination ("To") of a copy into an empty
/// folder that fails.
struct IntoEmptyFolderCase {
  const char* name;
  void (*prepare)(const fs::path& folder);  ///< the host folder that holds both
  std::errc error;
};

// A copy meant for an empty folder goes nowhere else: into no folder that holds anything, through
// no link, and only from a folder; nothing is written anywhere when it fails.
TEST_F(FileManagerTest, CopyIntoAnEmptyFolderFailsAndWritesNothingWhereThereIsNone) {
  const auto source = [](const fs::path& at) {
    testsupport::writeFile(at / "Src/Contents/Info.plist", "source", 0644);
  };
  const IntoEmptyFolderCase cases[] = {
      {"a folder with a file in",
       [](const fs::path& at) { testsupport::writeFile(at / "To/theirs", "theirs", 0644); },
       std::errc::directory_not_empty},
      {"a folder with a hidden file in",
       [](const fs::path& at) { testsupport::writeFile(at / "To/.hidden", "theirs", 0644); },
       std::errc::directory_not_empty},
      {"a folder with a folder of the source's name in",
       [](const fs::path& at) { fs::create_directories(at / "To/Contents"); },
       std::errc::directory_not_empty},
      {"a link to an empty folder",
       [](const fs::path& at) {
         fs::create_directory(at / "Empty");
         fs::create_symlink("Empty", at / "To");
       },
       std::errc::not_a_directory},
      {"a dangling link", [](const fs::path& at) { fs::create_symlink("Made", at / "To"); },
       std::errc::not_a_directory},
      {"a file", [](const fs::path& at) { testsupport::writeFile(at / "To", "theirs", 0644); },
       std::errc::not_a_directory},
      {"nothing", [](const fs::path&) {}, std::errc::no_such_file_or_directory},
  };
  const IntoEmptyFolderCase sources[] = {
      {"the source a file",
       [](const fs::path& at) {
         testsupport::writeFile(at / "Src", "source", 0644);
         fs::create_directory(at / "To");
       },
       std::errc::not_a_directory},
      {"the source a link to a folder",
       [](const fs::path& at) {
         testsupport::writeFile(at / "Real/Contents/Info.plist", "source", 0644);
         fs::create_symlink("Real", at / "Src");
         fs::create_directory(at / "To");
       },
       std::errc::not_a_directory},
  };
  const auto check = [&](const IntoEmptyFolderCase& c, bool withSource) {
    SCOPED_TRACE(c.name);
    const testsupport::RootTempDir at("/Applications");
    if (withSource) source(at.host());
    c.prepare(at.host());
    const auto before = testsupport::snapshot(at.host());
    const auto copied =
        fm.copyItem(at.path("Src"), at.path("To"), {}, CopyDestination::kEmptyFolder);
    ASSERT_FALSE(copied.ok());
    EXPECT_EQ(copied.error().code(), c.error);
    EXPECT_EQ(copied.error().localizedDescription(),
              "could not copy \"" + at.path("Src") + "\" to \"" + at.path("To") +
                  "\": " + std::make_error_code(c.error).message());
    EXPECT_EQ(testsupport::snapshotDifference(testsupport::snapshot(at.host()), before), "");
  };
  for (const auto& c : cases) check(c, true);
  for (const auto& c : sources) check(c, false);
}

/// An item a removal by identity is asked to remove, in a mode that removes it.
struct IdentityCase {
  const char* name;
  RemoveMode mode;
  void (*make)(const fs::path& at);  ///< makes the item at the host path `at`
};
void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

void makeFullFolder(const fs::path& at) {
  testsupport::writeFile(at / "Contents/MacOS/App", "binary", 0755);
  testsupport::writeFile(at / "Contents/Resources/deep/er/file", "data", 0644);
  fs::create_symlink("MacOS/App", at / "Contents/link");
}

class RemoveByIdentity : public FileManagerTest,
                         public ::testing::WithParamInterface<IdentityCase> {};

// Only the item recorded goes: the one its identity names, wherever a rename in the folder
// took it. Another at its name fails with other_item, and nothing of it goes.
TEST_P(RemoveByIdentity, RemovesTheRecordedItemAndNothingElse) {
  const auto& c = GetParam();
  c.make(dir.host("Item"));
  const auto recorded = fm.itemIdentity(dir.path("Item"));
  ASSERT_TRUE(recorded.has_value());
  // Renamed away, and another item of the same kind put in its place.
  fs::rename(dir.host("Item"), dir.host("Moved"));
  EXPECT_EQ(fm.itemIdentity(dir.path("Moved")), recorded) << "a rename keeps the identity";
  c.make(dir.host("Item"));
  EXPECT_NE(fm.itemIdentity(dir.path("Item")), recorded) << "two items, one identity";
  const auto before = testsupport::snapshot(dir.host());

  const auto other = fm.removeItem(dir.path("Item"), c.mode, *recorded);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().code(), platform::Errc::other_item);
  EXPECT_EQ(other.error().localizedDescription(),
            "could not remove \"" + dir.path("Item") + "\": not the item that was recorded there");
  EXPECT_EQ(testsupport::snapshotDifference(testsupport::snapshot(dir.host()), before), "");

  const auto ours = fm.removeItem(dir.path("Moved"), c.mode, *recorded);
  ASSERT_TRUE(ours.ok()) << ours.error().localizedDescription();
  auto left = before;
  std::erase_if(left, [](const auto& entry) {
    return entry.first == "Moved" || entry.first.starts_with("Moved/");
  });
  EXPECT_EQ(testsupport::snapshotDifference(testsupport::snapshot(dir.host()), left), "");
  EXPECT_FALSE(onHost("Moved"));

  // Gone is gone, whatever identity is asked for.
  const auto missing = fm.removeItem(dir.path("Moved"), c.mode, *recorded);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveByIdentity,
    ::testing::Values(
        IdentityCase{"OwnItemOpenedUpAFullFolder", RemoveMode::kOwnItemOpenedUp,
                     [](const fs::path& at) {
                       makeFullFolder(at);
                       fs::permissions(at / "Contents/Resources", fs::perms(0555));
                     }},
        IdentityCase{"AnyItemAFullFolder", RemoveMode::kAnyItem, makeFullFolder},
        IdentityCase{"AnyItemAFile", RemoveMode::kAnyItem,
                     [](const fs::path& at) { testsupport::writeFile(at, "file", 0644); }},
        IdentityCase{"AnyItemALinkToAFolder", RemoveMode::kAnyItem,
                     [](const fs::path& at) {
                       fs::create_directories(at.parent_path() / "Target");
                       fs::create_symlink("Target", at);
                     }},
        IdentityCase{"EmptyFolder", RemoveMode::kEmptyFolder,
                     [](const fs::path& at) { fs::create_directory(at); }},
        IdentityCase{"FileOrLinkAFile", RemoveMode::kFileOrLink,
                     [](const fs::path& at) { testsupport::writeFile(at, "file", 0644); }},
        IdentityCase{"FileOrLinkADanglingLink", RemoveMode::kFileOrLink,
                     [](const fs::path& at) { fs::create_symlink("nowhere", at); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileManagerTest, ItemIdentityIsTheItemsOwnNeverALinksTarget) {
  folder("Target");
  link("Target", "link");
  const auto target = fm.itemIdentity(dir.path("Target"));
  const auto linked = fm.itemIdentity(dir.path("link"));
  ASSERT_TRUE(target.has_value());
  ASSERT_TRUE(linked.has_value());
  EXPECT_NE(linked, target);
  EXPECT_EQ(fm.itemIdentity(dir.path("missing")), std::nullopt);
}

/// Where a file system has no rename that refuses to replace (renameat2 with RENAME_NOREPLACE
/// gives EINVAL), which a seccomp filter in platform_probe makes the kernel play: moveItem
/// still never replaces anything, for a folder and for a file.
enum class Source { kFolder, kFile };
enum class Target { kAbsent, kFile, kEmptyFolder, kLinkToAnEmptyFolder, kDanglingLink };

class MoveWhereRenamesReplace : public ::testing::TestWithParam<std::tuple<Source, Target>> {
 protected:
  /// What is at `relative` on the host: kind and content, enough to tell any change.
  std::string describe(const std::string& relative) const {
    const fs::path path = dir.host(relative);
    const auto status = fs::symlink_status(path);
    if (fs::is_symlink(status)) return "link to " + fs::read_symlink(path).string();
    if (fs::is_regular_file(status)) return "file " + testsupport::readFile(path).value_or("?");
    if (!fs::is_directory(status)) return fs::exists(status) ? "other" : "nothing";
    std::string text = "folder";
    for (const auto& e : fs::recursive_directory_iterator(path)) {
      text += " " + fs::relative(e.path(), path).string();
    }
    return text;
  }

  /// platform_probe's lines for `mode` ("move", "move-intruded") of `from` to `to`; skips the
  /// test when the kernel takes no seccomp filter here.
  std::string probe(const std::string& mode, const std::string& from, const std::string& to) {
    const auto run = testsupport::runProcess({PLATFORM_PROBE_PATH, mode, from, to}, {});
    if (run.exitCode() == 3) {
      skipped = run.out;
      return "";
    }
    EXPECT_TRUE(run.exitCode() == 0 || run.exitCode() == 1) << run.out << run.err;
    return run.out;
  }

  testsupport::RootTempDir dir{"/Applications"};
  std::string skipped;
};

TEST_P(MoveWhereRenamesReplace, MovesOnlyToAFreeName) {
  const auto [source, target] = GetParam();
  const fs::path host = dir.host();
  if (source == Source::kFolder) {
    testsupport::writeFile(host / "Src.app/Contents/Info.plist", "source");
  } else {
    testsupport::writeFile(host / "Src.app", "source");
  }
  switch (target) {
    case Target::kAbsent: break;
    case Target::kFile: testsupport::writeFile(host / "To.app", "theirs"); break;
    case Target::kEmptyFolder: fs::create_directory(host / "To.app"); break;
    case Target::kLinkToAnEmptyFolder:
      fs::create_directory(host / "Empty");
      fs::create_symlink("Empty", host / "To.app");
      break;
    case Target::kDanglingLink: fs::create_symlink("nowhere", host / "To.app"); break;
  }
  const std::string sourceBefore = describe("Src.app");
  const std::string targetBefore = describe("To.app");

  const std::string out = probe("move", dir.path("Src.app"), dir.path("To.app"));
  if (!skipped.empty()) GTEST_SKIP() << skipped;

  if (target == Target::kAbsent) {
    EXPECT_EQ(out, "ok\n");
    EXPECT_EQ(describe("Src.app"), "nothing");
    EXPECT_EQ(describe("To.app"), sourceBefore);
  } else {
    EXPECT_EQ(out, "failed " + std::to_string(EEXIST) + " could not move \"" + dir.path("Src.app") +
                       "\" to \"" + dir.path("To.app") + "\": File exists\n");
    EXPECT_EQ(describe("Src.app"), sourceBefore);
    EXPECT_EQ(describe("To.app"), targetBefore);
  }
  if (target == Target::kLinkToAnEmptyFolder) {
    EXPECT_EQ(describe("Empty"), "folder");
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(host / "nowhere")));
}

std::string moveCaseName(const ::testing::TestParamInfo<std::tuple<Source, Target>>& info) {
  static const char* const sources[] = {"Folder", "File"};
  static const char* const targets[] = {"ToNothing", "OverAFile", "OverAnEmptyFolder",
                                        "OverALinkToAnEmptyFolder", "OverADanglingLink"};
  return std::string(sources[static_cast<int>(std::get<0>(info.param))]) +
         targets[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MoveWhereRenamesReplace,
    ::testing::Combine(::testing::Values(Source::kFolder, Source::kFile),
                       ::testing::Values(Target::kAbsent, Target::kFile, Target::kEmptyFolder,
                                         Target::kLinkToAnEmptyFolder, Target::kDanglingLink)),
    moveCaseName);

// Held at its rename, a move has the target's name taken already: what someone else tries to
// make there meanwhile is refused, never replaced.
TEST_F(MoveWhereRenamesReplace, TheTargetsNameIsTakenBeforeTheRename) {
  testsupport::writeFile(dir.host("Src.app/Contents/Info.plist"), "source");
  const std::string out = probe("move-intruded", dir.path("Src.app"), dir.path("To.app"));
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  EXPECT_EQ(out, "intruder: " + std::to_string(EEXIST) + "\nok\n");
  EXPECT_EQ(describe("To.app"), "folder Contents Contents/Info.plist");
  EXPECT_EQ(describe("Src.app"), "nothing");
}

// When the rename itself fails, the name it had taken is free again.
TEST_F(MoveWhereRenamesReplace, ARenameThatFailsGivesTheNameBack) {
  testsupport::writeFile(dir.host("Src.app/Contents/Info.plist"), "source");
  const std::string out = probe("move", dir.path("Src.app"), dir.path("Src.app/Inside"));
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  EXPECT_EQ(out.rfind("failed " + std::to_string(EINVAL) + " ", 0), 0u) << out;
  EXPECT_EQ(describe("Src.app"), "folder Contents Contents/Info.plist");
}

/// A change of a folder's entries, made by platform_probe under the tracer, and what must be
/// flushed after it: a name made, removed or renamed is durable only once its folder is.
struct FlushCase {
  const char* name;
  const char* mode;                  ///< platform_probe's: "plain-move FROM TO", "write FILE"
  std::vector<std::string> paths;    ///< its paths, relative to the test's folder
  std::string change;                ///< the call that changes the entries ("renameat2")
  std::vector<std::string> flushed;  ///< after it, relative to the test's folder
};
void PrintTo(const FlushCase& c, std::ostream* os) { *os << c.name; }

class Flushes : public ::testing::TestWithParam<FlushCase> {};

TEST_P(Flushes, EveryFolderWhoseEntriesChangedIsFlushedAfterTheChange) {
  const auto& c = GetParam();
  const testsupport::RootTempDir dir{"/Applications"};
  testsupport::writeFile(dir.host("A/Src.app/Contents/Info.plist"), "source");
  fs::create_directories(dir.host("B"));
  std::vector<std::string> argv{PLATFORM_PROBE_PATH, c.mode};
  for (const auto& path : c.paths) argv.push_back(dir.path(path));
  if (std::string(c.mode) == "write") argv.emplace_back("text");
  const testsupport::TempDir out;
  testsupport::TraceOptions options;
  options.outFile = out / "out";
  const auto run = testsupport::traceFileCalls(argv, {}, options);
  if (run.refused) GTEST_SKIP() << "the probe cannot be traced: " << *run.refused;
  ASSERT_TRUE(WIFEXITED(run.waitStatus) && WEXITSTATUS(run.waitStatus) == 0)
      << testsupport::readFile(out / "out").value_or("");

  std::string calls;
  for (const auto& call : run.calls) calls += call.describe(testsupport::processRoot()) + "\n";
  const fs::path item = dir.host(c.paths.back());
  const auto changed = std::find_if(run.calls.begin(), run.calls.end(), [&](const auto& call) {
    return call.name == c.change && !call.paths.empty() && call.paths.back() == item;
  });
  ASSERT_NE(changed, run.calls.end()) << calls;
  for (const auto& flushed : c.flushed) {
    const std::vector<fs::path> path{dir.host(flushed)};
    EXPECT_TRUE(std::any_of(changed + 1, run.calls.end(),
                            [&](const auto& call) {
                              return (call.name == "fsync" || call.name == "fdatasync") &&
                                     call.paths == path;
                            }))
        << flushed << " is not flushed after the " << c.change << " in\n"
        << calls;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Flushes,
    ::testing::Values(
        FlushCase{"MoveInOneFolder", "plain-move", {"A/Src.app", "A/To.app"}, "renameat2", {"A"}},
        FlushCase{"MoveToAnotherFolder",
                  "plain-move",
                  {"A/Src.app", "B/To.app"},
                  "renameat2",
                  {"A", "B"}},
        // The file, and its name in its folder.
        FlushCase{"WriteANewFile", "write", {"A/Log.txt"}, "openat", {"A/Log.txt", "A"}}),
    [](const auto& info) { return std::string(info.param.name); });

/// The volumes folder is shared by the whole binary: each test makes it and removes it.
class MountedVolumesTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::remove_all(testsupport::hostPath("/Volumes")); }
  void TearDown() override { fs::remove_all(testsupport::hostPath("/Volumes")); }

  static std::vector<std::string> paths(const std::vector<FileURL>& urls) {
    std::vector<std::string> out;
    for (const auto& url : urls) out.push_back(url.path());
    return out;
  }
  const FileManager fm{};
};

TEST_F(MountedVolumesTest, RootFirstThenTheFoldersInVolumesInByteOrder) {
  const std::string volumes = testsupport::hostPath("/Volumes");
  for (const char* name :
       {"Zeta", "OrbisaMessenger 2.0", "OrbisaMessenger 2.0 1", "alpha", ".hidden"}) {
    fs::create_directories(volumes + "/" + name);
  }
  testsupport::writeFile(volumes + "/a file", "not a volume", 0644);
  fs::create_directory_symlink(volumes + "/Zeta", volumes + "/Link to Zeta");
  fs::create_directory_symlink("/", volumes + "/Link to the host root");
  fs::create_symlink(volumes + "/nowhere", volumes + "/dangling");

  const auto urls = fm.mountedVolumeURLs({"NSURLVolumeNameKey", "NSURLVolumeIsRemovableKey"});
  ASSERT_TRUE(urls.has_value());
  EXPECT_EQ(paths(*urls),
            (std::vector<std::string>{"/", "/Volumes/.hidden", "/Volumes/OrbisaMessenger 2.0",
                                      "/Volumes/OrbisaMessenger 2.0 1", "/Volumes/Zeta",
                                      "/Volumes/alpha"}));
}

TEST_F(MountedVolumesTest, OnlyTheRootWhenVolumesIsMissingOrEmptyOrAFile) {
  auto urls = fm.mountedVolumeURLs({});
  ASSERT_TRUE(urls.has_value());
  EXPECT_EQ(paths(*urls), std::vector<std::string>{"/"});

  fs::create_directories(testsupport::hostPath("/Volumes"));
  urls = fm.mountedVolumeURLs({});
  ASSERT_TRUE(urls.has_value());
  EXPECT_EQ(paths(*urls), std::vector<std::string>{"/"});

  fs::remove_all(testsupport::hostPath("/Volumes"));
  testsupport::writeFile(testsupport::hostPath("/Volumes"), "a file", 0644);
  urls = fm.mountedVolumeURLs({});
  ASSERT_TRUE(urls.has_value());
  EXPECT_EQ(paths(*urls), std::vector<std::string>{"/"});
}

}  // namespace

namespace {

/// Links inside the root that would lead out of it if paths were joined as strings: an
/// absolute one, and a relative one that climbs far past the root. Inside the root both must
/// lead where they would in a root that is "/": the absolute one into the root, the climbing one
/// up to the root and no further; nothing outside the root is ever read or written.
class LinksOutOfTheRoot : public FileManagerTest {
 public:
  /// The same host folder's path exists outside the root and, with other content, inside it.
  void prepare() {
    fs::remove_all(testsupport::hostPath(hostOutside));
    fs::remove_all(hostOutside + "/victim");
    fs::remove_all(dir.host("copy"));
    testsupport::writeFile(hostOutside + "/victim/file", "host content", 0644);
    testsupport::writeFile(testsupport::hostPath(hostOutside + "/victim/file"), "root content",
                           0644);
  }
  bool rootHas(const std::string& relative) const {
    struct stat st {};
    return ::lstat(testsupport::hostPath(hostOutside + "/" + relative).c_str(), &st) == 0;
  }
  std::string hostContent() const {
    return testsupport::readFile(hostOutside + "/victim/file").value_or("<missing>");
  }

 protected:
  void SetUp() override {
    ASSERT_NE(hostOutside.rfind(testsupport::processRoot() + "/", 0), 0u)
        << "must lie outside the root";
    link(hostOutside, "absolute");
    std::string climb;
    for (int i = 0; i < 40; ++i) climb += "../";
    link(climb + hostOutside.substr(1), "climbing");
  }
  void TearDown() override { fs::remove_all(testsupport::hostPath(hostOutside)); }

  testsupport::TempDir outside_;
  const std::string hostOutside = outside_.path().string();
};

TEST_F(LinksOutOfTheRoot, EveryOperationStaysInsideTheRoot) {
  struct Case {
    const char* what;
    std::function<bool(const std::string& via)> run;  ///< true when it did what was asked
    std::function<bool()> doneInside;                 ///< true when the root shows it
  };
  const Case cases[] = {
      {"fileExists", [&](const std::string& via) { return fm.fileExists(via + "/victim/file"); },
       [] { return true; }},
      {"contentsOfDirectory",
       [&](const std::string& via) {
         const auto names = fm.contentsOfDirectory(via + "/victim");
         return names.ok() && names.value() == std::vector<std::string>{"file"};
       },
       [] { return true; }},
      {"copyItem",
       [&](const std::string& via) {
         return fm.copyItem(via + "/victim", dir.path("copy")).ok() &&
                contentOf("copy/file") == "root content";
       },
       [] { return true; }},
      {"writeData",
       [&](const std::string& via) {
         return fm.writeData("new", FileURL::fromPath(via + "/new.txt"), WriteMode::kCreateOrFail)
             .ok();
       },
       [&] { return rootHas("new.txt"); }},
      {"moveItem",
       [&](const std::string& via) { return fm.moveItem(via + "/victim", via + "/moved").ok(); },
       [&] { return rootHas("moved/file"); }},
      {"removeItem", [&](const std::string& via) { return fm.removeItem(via + "/victim").ok(); },
       [&] { return !rootHas("victim"); }},
  };
  for (const char* link : {"absolute", "climbing"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(link) + " link, " + c.what);
      prepare();
      EXPECT_TRUE(c.run(dir.path(link)));
      EXPECT_TRUE(c.doneInside());
      EXPECT_EQ(hostContent(), "host content");
      EXPECT_FALSE(fs::exists(hostOutside + "/new.txt"));
      EXPECT_FALSE(fs::exists(hostOutside + "/moved"));
    }
  }
}

}  // namespace
