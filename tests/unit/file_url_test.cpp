// Path arithmetic of FileURL: the updater builds every path it uses with it.
#include "platform/file_url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::FileURL;

struct PathCase {
  std::string input;
  std::string expected;
};

TEST(FileURLTest, FromPathDropsTrailingSeparatorsButKeepsTheRoot) {
  const PathCase cases[] = {
      {"/Applications/X.app", "/Applications/X.app"},
      {"/Applications/X.app/", "/Applications/X.app"},
      {"/Applications/X.app///", "/Applications/X.app"},
      {"/", "/"},
      {"//", "/"},
      {"/a/b c/", "/a/b c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(FileURL::fromPath(c.input).path(), c.expected);
  }
  EXPECT_EQ(FileURL::fromPath("/a/"), FileURL::fromPath("/a"));
}

TEST(FileURLTest, AppendingAddsExactlyOneSeparator) {
  struct Case {
    std::string base;
    std::string component;
    std::string expected;
  };
  const Case cases[] = {
      {"/", "Volumes", "/Volumes"},
      {"/Volumes", "App 3.0", "/Volumes/App 3.0"},
      {"/Volumes/", "App", "/Volumes/App"},
      {"/a", "b/", "/a/b"},
      {"/a", "/b", "/a/b"},
      {"/a", "b/c.dmg", "/a/b/c.dmg"},
      {"/a", "", "/a"},
      {"/Applications", ".X.app.updating", "/Applications/.X.app.updating"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.component);
    EXPECT_EQ(FileURL::fromPath(c.base).appending(c.component).path(), c.expected);
  }
}

TEST(FileURLTest, DeletingLastPathComponentGivesTheContainingFolder) {
  const PathCase cases[] = {
      {"/Applications/Tools/Updater.app", "/Applications/Tools"},
      {"/Applications/Tools/Updater.app/", "/Applications/Tools"},
      {"/Applications", "/"},
      {"/", "/"},
      {"/Volumes/App 3.0", "/Volumes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(FileURL::fromPath(c.input).deletingLastPathComponent().path(), c.expected);
  }
}

TEST(FileURLTest, DeletingPathExtensionRemovesOnlyTheLastExtensionOfTheName) {
  const PathCase cases[] = {
      {"/Download/a-1.2.dmg", "/Download/a-1.2"},
      {"/Download/a.dmg.part", "/Download/a.dmg"},
      {"/Download/archive.tar.gz", "/Download/archive.tar"},
      {"a-1.2.dmg", "a-1.2"},
      {"/Download/.hidden", "/Download/.hidden"},
      {".hidden", ".hidden"},
      {"/Download/README", "/Download/README"},
      {"/x.y/z", "/x.y/z"},
      {"/x.y/.z", "/x.y/.z"},
      {"/Download/.hidden.dmg", "/Download/.hidden"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(FileURL::fromPath(c.input).deletingPathExtension().path(), c.expected);
  }
}

TEST(FileURLTest, LastPathComponentIsTheFinalName) {
  const PathCase cases[] = {
      {"/Download/OrbisaMessenger-2.0.dmg", "OrbisaMessenger-2.0.dmg"},
      {"/Volumes/App 3.0/", "App 3.0"},
      {"/Applications", "Applications"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(FileURL::fromPath(c.input).lastPathComponent(), c.expected);
  }
}

TEST(FileURLTest, ParentAndLastComponentPutTogetherGiveThePathBack) {
  for (const std::string path :
       {"/a", "/a/b", "/Applications/X.app", "/Volumes/App 3.0/X.app/Contents", "/.hidden/x.y"}) {
    SCOPED_TRACE(path);
    const auto url = FileURL::fromPath(path);
    EXPECT_EQ(url.deletingLastPathComponent().appending(url.lastPathComponent()), url);
  }
}

}  // namespace
