// The version of an application bundle on the Linux host: what counts as having none, what
// fails because it cannot tell, and what is never followed on the way to it.
#include "platform/bundle.h"
#include "linux/as_nobody.h"

#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "files.h"
#include "plist_text.h"
#include "process.h"
#include "process_root.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::LinkAtPath;
using testsupport::dictPlist;
using testsupport::plistString;
using testsupport::writeFile;

/// What bundleVersion gave, as one text: "version V", "none", or "failed " and the error.
std::string outcome(const platform::Result<std::optional<std::string>>& read) {
  if (!read) return "failed " + read.error().localizedDescription();
  return read.value() ? "version " + *read.value() : "none";
}

/// The expected outcome of a failure: `what` of the error and the reason its code gives.
std::string failedWith(const std::string& what, std::error_code code) {
  return "failed " + what + ": " + code.message();
}
std::string failedWith(const std::string& what, std::errc code) {
  return failedWith(what, std::make_error_code(code));
}

/// A binary property list whose top dictionary holds CFBundleVersion `version`.
std::string binaryPlist(const char* version) {
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "CFBundleVersion", plist_new_string(version));
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(root, &bytes, &length);
  std::string out(bytes, length);
  plist_to_bin_free(bytes);
  plist_free(root);
  return out;
}

void writeInfo(const fs::path& bundle, const std::string& bytes) {
  writeFile(bundle / "Contents/Info.plist", bytes, 0644);
}

/// What stands in a bundle that is a folder of its own.
struct ContentCase {
  const char* name;
  void (*prepare)(const fs::path& bundle);  ///< host path of the bundle, not made yet
  /// The outcome, with BUNDLE for the bundle's quoted path; the same whether links at the
  /// bundle's path are refused or read through, as there is none.
  std::string expected;
};
void PrintTo(const ContentCase& c, std::ostream* os) { *os << c.name; }

std::string withBundle(std::string text, const std::string& bundle) {
  const std::string mark = "BUNDLE";
  for (size_t at; (at = text.find(mark)) != std::string::npos;) {
    text.replace(at, mark.size(), "\"" + bundle + "\"");
  }
  return text;
}

class BundleVersionOfABundle : public ::testing::TestWithParam<ContentCase> {};

// Only a bundle that certainly holds no version has none; anything that could hide one, or
// that is not a string, fails.
TEST_P(BundleVersionOfABundle, IsItsCFBundleVersionOrNoneOnlyWhenCertainlyAbsent) {
  const auto& c = GetParam();
  const testsupport::RootTempDir dir("/Applications");
  c.prepare(dir.host("App.app"));
  const std::string expected = withBundle(c.expected, dir.path("App.app"));
  for (const auto link : {LinkAtPath::kRefuse, LinkAtPath::kReadThrough}) {
    SCOPED_TRACE(link == LinkAtPath::kRefuse ? "refusing links" : "reading through links");
    EXPECT_EQ(outcome(platform::bundleVersion(dir.path("App.app"), link)), expected);
  }
}

const std::string kVersionUnread = "could not read the version of BUNDLE";

INSTANTIATE_TEST_SUITE_P(
    Cases, BundleVersionOfABundle,
    ::testing::Values(
        ContentCase{"NoContents", [](const fs::path& b) { fs::create_directories(b); }, "none"},
        ContentCase{"NoInfoPlist",
                    [](const fs::path& b) { fs::create_directories(b / "Contents/MacOS"); },
                    "none"},
        ContentCase{"NoCFBundleVersion",
                    [](const fs::path& b) {
                      // A version under another key is not this one.
                      writeInfo(b, dictPlist(plistString("CFBundleShortVersionString", "5.2")));
                    },
                    "none"},
        ContentCase{"AnEmptyCFBundleVersion",
                    [](const fs::path& b) {
                      writeInfo(b, dictPlist(plistString("CFBundleVersion", "")));
                    },
                    "none"},
        ContentCase{"AVersion",
                    [](const fs::path& b) {
                      writeInfo(b, dictPlist(plistString("CFBundleShortVersionString", "5.1") +
                                             plistString("CFBundleVersion", "5.2")));
                    },
                    "version 5.2"},
        ContentCase{"AVersionWithXmlEscapes",
                    [](const fs::path& b) {
                      writeInfo(b, dictPlist(plistString("CFBundleVersion", "5.2 <b> & \"c\"")));
                    },
                    "version 5.2 <b> & \"c\""},
        ContentCase{"ABinaryPropertyList",
                    [](const fs::path& b) { writeInfo(b, binaryPlist("5.10")); },
                    "version 5.10"},
        ContentCase{"AnIntegerVersion",
                    [](const fs::path& b) {
                      writeInfo(b, dictPlist("<key>CFBundleVersion</key><integer>52</integer>"));
                    },
                    failedWith(kVersionUnread + " (CFBundleVersion in Contents/Info.plist)",
                               platform::Errc::not_a_version)},
        ContentCase{"GarbledBytes",
                    [](const fs::path& b) { writeInfo(b, "\x01\x02 not a <plist at all\xFF"); },
                    failedWith("Contents/Info.plist of BUNDLE", platform::Errc::not_a_property_list)},
        ContentCase{"AnEmptyInfoPlist", [](const fs::path& b) { writeInfo(b, ""); },
                    failedWith("Contents/Info.plist of BUNDLE", platform::Errc::not_a_property_list)},
        ContentCase{"ARootThatIsNoDictionary",
                    [](const fs::path& b) {
                      writeInfo(b, testsupport::xmlPlist("<array><string>CFBundleVersion</string>"
                                                         "<string>5.2</string></array>"));
                    },
                    failedWith("Contents/Info.plist of BUNDLE", platform::Errc::not_a_property_list)},
        ContentCase{"InfoPlistALink",
                    [](const fs::path& b) {
                      writeFile(b / "Contents/Real.plist",
                                dictPlist(plistString("CFBundleVersion", "5.2")), 0644);
                      fs::create_symlink("Real.plist", b / "Contents/Info.plist");
                    },
                    failedWith(kVersionUnread + " (Contents/Info.plist)",
                               std::errc::too_many_symbolic_link_levels)},
        ContentCase{"InfoPlistADanglingLink",
                    [](const fs::path& b) {
                      fs::create_directories(b / "Contents");
                      fs::create_symlink("Missing.plist", b / "Contents/Info.plist");
                    },
                    failedWith(kVersionUnread + " (Contents/Info.plist)",
                               std::errc::too_many_symbolic_link_levels)},
        ContentCase{"InfoPlistAFolder",
                    [](const fs::path& b) { fs::create_directories(b / "Contents/Info.plist"); },
                    failedWith("could not read Contents/Info.plist of BUNDLE",
                               std::errc::is_a_directory)},
        ContentCase{"InfoPlistANamedPipe",
                    [](const fs::path& b) {
                      fs::create_directories(b / "Contents");
                      ASSERT_EQ(::mkfifo((b / "Contents/Info.plist").c_str(), 0644), 0);
                    },
                    failedWith("could not read Contents/Info.plist of BUNDLE",
                               std::errc::invalid_argument)},
        ContentCase{"ContentsALink",
                    [](const fs::path& b) {
                      writeFile(b / "Real/Info.plist",
                                dictPlist(plistString("CFBundleVersion", "5.2")), 0644);
                      fs::create_symlink("Real", b / "Contents");
                    },
                    failedWith(kVersionUnread + " (Contents)", std::errc::not_a_directory)},
        ContentCase{"ContentsADanglingLink",
                    [](const fs::path& b) {
                      fs::create_directories(b);
                      fs::create_symlink("Missing", b / "Contents");
                    },
                    failedWith(kVersionUnread + " (Contents)", std::errc::not_a_directory)},
        ContentCase{"ContentsAFile",
                    [](const fs::path& b) {
                      writeFile(b / "Contents", dictPlist(plistString("CFBundleVersion", "5.2")),
                                0644);
                    },
                    failedWith(kVersionUnread + " (Contents)", std::errc::not_a_directory)},
        ContentCase{"NoBundle", [](const fs::path&) {},
                    failedWith(kVersionUnread + " (the bundle)",
                               std::errc::no_such_file_or_directory)},
        ContentCase{"TheBundleAFile",
                    [](const fs::path& b) { writeFile(b, "not a folder", 0644); },
                    failedWith(kVersionUnread + " (the bundle)", std::errc::not_a_directory)}),
    [](const auto& info) { return std::string(info.param.name); });

/// A bundle whose path is a symbolic link, to a bundle inside the root or out of it.
struct LinkCase {
  const char* name;
  /// The link's target; ROOTED for the temporary folder's path inside the root, HOST for a
  /// host folder outside the root.
  std::string target;
  std::string readThrough;  ///< the outcome when read through, with BUNDLE for the link
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class BundleVersionThroughALink : public ::testing::TestWithParam<LinkCase> {
 protected:
  void TearDown() override { fs::remove_all(testsupport::hostPath(outside_.path().string())); }

  testsupport::RootTempDir dir_{"/Applications"};
  testsupport::TempDir outside_;
};

// A new version's bundle that is a link is refused; an installed one is read through the link,
// which leads where it would if the root were "/", never out of it.
TEST_P(BundleVersionThroughALink, IsRefusedOrReadInsideTheRoot) {
  const auto& c = GetParam();
  const std::string host = outside_.path().string();
  ASSERT_NE(host.rfind(testsupport::processRoot() + "/", 0), 0u) << "must lie outside the root";
  writeInfo(dir_.host("Real.app"), dictPlist(plistString("CFBundleVersion", "5.2")));
  // The same host path, outside the root and inside it, with versions of their own.
  writeInfo(fs::path(host) / "Real.app", dictPlist(plistString("CFBundleVersion", "6.6")));
  writeInfo(testsupport::hostPath(host + "/Real.app"),
            dictPlist(plistString("CFBundleVersion", "5.3")));
  ASSERT_EQ(::symlink("Real.app", dir_.host("Linked.app").c_str()), 0);
  std::string target = c.target;
  for (const auto& [mark, value] :
       {std::pair<std::string, std::string>{"ROOTED", dir_.path()}, {"HOST", host}}) {
    if (const size_t at = target.find(mark); at != std::string::npos) {
      target.replace(at, mark.size(), value);
    }
  }
  ASSERT_EQ(::symlink(target.c_str(), dir_.host("App.app").c_str()), 0);
  const std::string bundle = dir_.path("App.app");

  EXPECT_EQ(
      outcome(platform::bundleVersion(bundle, LinkAtPath::kRefuse)),
      withBundle(failedWith(kVersionUnread + " (the bundle)", std::errc::not_a_directory), bundle))
      << "refused, never followed";
  EXPECT_EQ(outcome(platform::bundleVersion(bundle, LinkAtPath::kReadThrough)),
            withBundle(c.readThrough, bundle));
}

std::string climbing() {
  std::string up;
  for (int i = 0; i < 40; ++i) up += "../";
  return up;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BundleVersionThroughALink,
    ::testing::Values(LinkCase{"Relative", "Real.app", "version 5.2"},
                      LinkCase{"AbsoluteInsideTheRoot", "ROOTED/Real.app", "version 5.2"},
                      LinkCase{"ToALinkToABundle", "Linked.app", "version 5.2"},
                      LinkCase{"AbsoluteToAHostPath", "HOST/Real.app", "version 5.3"},
                      LinkCase{"ClimbingPastTheRoot", climbing() + "HOST/Real.app", "version 5.3"},
                      LinkCase{"Dangling", "Missing.app",
                               failedWith(kVersionUnread + " (the bundle)",
                                          std::errc::no_such_file_or_directory)},
                      LinkCase{"ToAFile", "Real.app/Contents/Info.plist",
                               failedWith(kVersionUnread + " (the bundle)",
                                          std::errc::not_a_directory)}),
    [](const auto& info) { return std::string(info.param.name); });

/// A bundle read by another account (nobody) than the one that made it.
struct PermissionCase {
  const char* name;
  const char* item;  ///< in the bundle, made unreadable
  mode_t mode;
  std::string out;  ///< platform_probe's line, with BUNDLE for the bundle's quoted path
};

/// Lets nobody reach the root's folders while a test runs.
class BundleVersionAsAnotherAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = testsupport::cannotRunAsNobody()) GTEST_SKIP() << *why;
    rootMode_ = fs::status(testsupport::processRoot()).permissions();
    fs::permissions(testsupport::processRoot(), fs::perms::others_exec, fs::perm_options::add);
  }
  void TearDown() override {
    if (rootMode_) fs::permissions(testsupport::processRoot(), *rootMode_);
  }
  std::optional<fs::perms> rootMode_;
};

// What an account may not read could hide a version: it fails, it never reads as none. Root
// reads everything, so this runs as nobody, where that can be done.
TEST_F(BundleVersionAsAnotherAccount, WhatItMayNotReadFails) {
  const testsupport::RootTempDir dir("/Applications");
  fs::permissions(dir.host(), fs::perms(0755));
  const std::string denied = std::to_string(EACCES) + " " + kVersionUnread;
  const PermissionCase cases[] = {
      {"readable", "Contents/Info.plist", 0644, "version: 5.2\n"},
      {"Info.plist of mode 0000", "Contents/Info.plist", 0000,
       "failed " + denied + " (Contents/Info.plist): Permission denied\n"},
      {"Contents of mode 0000", "Contents", 0000,
       "failed " + denied + " (Contents): Permission denied\n"},
      {"the bundle of mode 0000", "", 0000,
       "failed " + denied + " (the bundle): Permission denied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path bundle = dir.host("App.app");
    fs::remove_all(bundle);
    writeInfo(bundle, dictPlist(plistString("CFBundleVersion", "5.2")));
    for (const char* folder : {"", "Contents"}) fs::permissions(bundle / folder, fs::perms(0755));
    fs::permissions(bundle / c.item, fs::perms(c.mode));
    for (const char* link : {"refuse", "read-through"}) {
      const auto run = testsupport::runProcess(
          testsupport::asNobody({PLATFORM_PROBE_PATH, "version", dir.path("App.app"), link}), {});
      EXPECT_EQ(run.out, withBundle(c.out, dir.path("App.app"))) << link << ": " << run.err;
    }
  }
}

}  // namespace
