// Runs the built codesign tool in a temporary system root: signing and checking round trips,
// keys, bad operands, and every kind of tampering refused with its own reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "files.h"
#include "lines.h"
#include "linux/as_nobody.h"
#include "process.h"
#include "sample_bundle.h"
#include "temp_dir.h"
#include "utf8.h"

namespace codesign_test {
namespace {

using testsupport::readFile;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::writeFile;

constexpr const char* kBundle = "/Applications/App.app";

class CodesignTool : public ::testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(root() / "keys");
    makeBundle(host(kBundle));
  }

  /// The folder that stands for "/" for the tool.
  fs::path root() const { return tmp_.path() / "root"; }
  /// The host path of a path inside the root.
  fs::path host(const std::string& inRoot) const { return root() / inRoot.substr(1); }
  fs::path codeResources(const std::string& bundle = kBundle) const {
    return host(bundle) / "Contents/_CodeSignature/CodeResources";
  }

  RunResult codesign(const std::vector<std::string>& args, const fs::path& cwd = {}) {
    return testsupport::runToolInRoot(CODESIGN_PATH, args, root(), cwd);
  }

  /// Runs the tool, expects success and returns its standard output.
  std::string succeed(const std::vector<std::string>& args, const fs::path& cwd = {}) {
    const RunResult r = codesign(args, cwd);
    EXPECT_EQ(r.exitCode(), 0) << "stderr: " << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }

  /// A new key at `keyPath` (inside the root); returns its signer's name.
  std::string newKey(const std::string& keyPath) {
    const std::string out = succeed({"--generate-key", keyPath});
    const std::string prefix = "Signer=";
    EXPECT_EQ(out.rfind(prefix, 0), 0u) << out;
    return out.substr(prefix.size(), out.size() - prefix.size() - 1);
  }

 protected:
  TempDir tmp_{fs::temp_directory_path(), "codesign-test"};
};

/// Expects a refusal: exit status 1, nothing on standard output, one line on standard error
/// that starts with "codesign: " and holds `mentions`.
void expectRefusal(const RunResult& r, const std::string& mentions) {
  EXPECT_EQ(r.exitCode(), 1) << "stdout: " << r.out << "\nstderr: " << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("codesign: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find(mentions), std::string::npos) << "stderr: " << r.err;
}

bool isSignerName(const std::string& text) {
  return std::regex_match(text, std::regex("[0-9a-f]{64}"));
}

TEST_F(CodesignTool, SignsVerifiesAndDisplaysABundle) {
  const std::string signer = newKey("/keys/a.pem");
  EXPECT_TRUE(isSignerName(signer)) << signer;

  EXPECT_EQ(succeed({"--sign", "/keys/a.pem", kBundle}), "");
  EXPECT_TRUE(fs::is_regular_file(codeResources()));
  EXPECT_EQ(succeed({"--verify", kBundle}), "");
  EXPECT_EQ(succeed({"--display", kBundle}), "Identifier=com.example.app\nSigner=" + signer + "\n");

  // Relative paths start at the working folder, absolute ones inside the root.
  EXPECT_EQ(succeed({"--verify", "Applications/App.app"}, root()), "");
  EXPECT_EQ(succeed({"--verify", "App.app/"}, host("/Applications")), "");
  EXPECT_EQ(succeed({"--sign", "../keys/a.pem", "App.app"}, host("/Applications")), "");
  EXPECT_EQ(succeed({"--verify", "/Applications/../Applications/App.app"}), "");
}

TEST_F(CodesignTool, SigningAgainReplacesTheSignature) {
  newKey("/keys/a.pem");
  const std::string second = newKey("/keys/b.pem");
  succeed({"--sign", "/keys/a.pem", kBundle});
  writeFile(host(kBundle) / "Contents/Resources/later.txt", "added after the first signature\n");
  EXPECT_EQ(codesign({"--verify", kBundle}).exitCode(), 1);

  succeed({"--sign", "/keys/b.pem", kBundle});
  EXPECT_EQ(succeed({"--verify", kBundle}), "");
  EXPECT_EQ(succeed({"--display", kBundle}), "Identifier=com.example.app\nSigner=" + second + "\n");
  // Nothing but the signature in its folder: no file left from writing it beside.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(codeResources().parent_path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"CodeResources"});
}

TEST_F(CodesignTool, IgnoresTimesOwnersAndExtendedAttributes) {
  newKey("/keys/a.pem");
  succeed({"--sign", "/keys/a.pem", kBundle});
  const fs::path c = host(kBundle) / "Contents";
  const timespec old[2] = {{1000000, 0}, {1000000, 0}};
  for (const char* item : {"MacOS/App", "Resources", "Resources/current", "Info.plist"}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, (c / item).c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << item;
  }
  ASSERT_EQ(::lchown((c / "Resources/a.txt").c_str(), 65534, 65534), 0);
  if (::setxattr((c / "MacOS/App").c_str(), "user.note", "x", 1, 0) != 0) {
    ADD_FAILURE() << "the file system takes no extended attributes; that case went unchecked";
  }
  EXPECT_EQ(succeed({"--verify", kBundle}), "");
}

TEST_F(CodesignTool, GeneratesNewKeysAndNeverOverwritesAFile) {
  const mode_t oldMask = ::umask(0277);  // would leave the owner without write
  const std::string first = newKey("/keys/a.pem");
  ::umask(oldMask);
  struct stat st {};
  ASSERT_EQ(::stat(host("/keys/a.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const auto pem = readFile(host("/keys/a.pem"));
  ASSERT_TRUE(pem);
  EXPECT_EQ(pem->rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << *pem;
  EXPECT_NE(newKey("/keys/b.pem"), first);

  // An existing key, any other file, and a link that leads nowhere are all left as they are.
  fs::create_symlink(host("/keys/nothing-here.pem"), host("/keys/dangling.pem"));
  writeFile(host("/keys/notes.txt"), "not to be overwritten\n");
  for (const std::string existing : {"/keys/a.pem", "/keys/notes.txt", "/keys/dangling.pem"}) {
    SCOPED_TRACE(existing);
    const auto before = snapshot(root());
    expectRefusal(codesign({"--generate-key", existing}), "exists");
    EXPECT_EQ(snapshot(root()), before);
  }
  // The key still signs, and the signer is the one printed when it was made.
  succeed({"--sign", "/keys/a.pem", kBundle});
  EXPECT_EQ(succeed({"--display", kBundle}), "Identifier=com.example.app\nSigner=" + first + "\n");
  expectRefusal(codesign({"--generate-key", "/no/such/folder/k.pem"}), "No such file or directory");
}

/// A PEM private key of `type` that is not for signing with Ed25519.
std::string pemOfKey(const char* type) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

TEST_F(CodesignTool, RefusesAKeyFileThatIsMissingOrNoKey) {
  newKey("/keys/good.pem");
  const std::string good = *readFile(host("/keys/good.pem"));
  writeFile(host("/keys/empty.pem"), "");
  writeFile(host("/keys/text.pem"), "just some text\n");
  writeFile(host("/keys/cut.pem"), good.substr(0, good.size() / 2));
  writeFile(host("/keys/x25519.pem"), pemOfKey("X25519"));
  fs::create_directories(host("/keys/folder.pem"));
  struct Case {
    std::string key;
    std::string mentions;
  };
  const std::vector<Case> cases = {
      {"/keys/missing.pem", "No such file or directory"},
      {"/keys/empty.pem", "not an Ed25519 private key"},
      {"/keys/text.pem", "not an Ed25519 private key"},
      {"/keys/cut.pem", "not an Ed25519 private key"},
      {"/keys/x25519.pem", "not an Ed25519 private key"},
      {"/keys/folder.pem", "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const auto before = snapshot(root());
    const RunResult r = codesign({"--sign", c.key, kBundle});
    expectRefusal(r, c.mentions);
    EXPECT_NE(r.err.find("key file \"" + c.key + "\""), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(root()), before);
  }
}

TEST_F(CodesignTool, RefusesABundleThatIsNotAFolder) {
  newKey("/keys/a.pem");
  succeed({"--sign", "/keys/a.pem", kBundle});
  writeFile(host("/Applications/File.app"), "a file\n");
  fs::create_symlink("App.app", host("/Applications/Link.app"));
  struct Case {
    std::string bundle;
    std::string mentions;
  };
  const std::vector<Case> cases = {
      {"/Applications/File.app", "is not a folder"},
      {"/Applications/Link.app", "is a symbolic link, not a folder"},
      {"/Applications/Missing.app", "No such file or directory"},
  };
  for (const Case& c : cases) {
    for (const std::vector<std::string>& verb : std::vector<std::vector<std::string>>{
             {"--sign", "/keys/a.pem"}, {"--verify"}, {"--display"}}) {
      // What the updater takes from an installed version, which may be a link to it.
      if (verb[0] == "--display" && c.bundle == "/Applications/Link.app") continue;
      SCOPED_TRACE(c.bundle + " " + verb[0]);
      const auto before = snapshot(root());
      std::vector<std::string> args = verb;
      args.push_back(c.bundle);
      const RunResult r = codesign(args);
      expectRefusal(r, c.mentions);
      EXPECT_NE(r.err.find("\"" + c.bundle + "\""), std::string::npos) << r.err;
      EXPECT_EQ(snapshot(root()), before);
    }
  }
}

TEST_F(CodesignTool, DisplaysAnInstalledVersionThroughALinkAsTheUpdaterTakesIt) {
  const std::string signer = newKey("/keys/a.pem");
  succeed({"--sign", "/keys/a.pem", kBundle});
  fs::create_directories(host("/opt"));
  fs::rename(host(kBundle), host("/opt/App.app"));
  fs::create_symlink("/opt/App.app", host(kBundle));  // inside the root, not on the host
  EXPECT_EQ(succeed({"--display", kBundle}), "Identifier=com.example.app\nSigner=" + signer + "\n");
  // A signature that others could change is no requirement.
  fs::permissions(host("/opt/App.app/Contents/_CodeSignature/CodeResources"),
                  fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
  expectRefusal(codesign({"--display", kBundle}),
                "\"Contents/_CodeSignature/CodeResources\" (mode 0666: group and others may "
                "write): signature can be changed by others than the bundle's owner");
}

TEST_F(CodesignTool, RefusesASystemRootThatIsNotAFolder) {
  newKey("/keys/a.pem");
  writeFile(tmp_.path() / "file", "not a folder\n");
  for (const fs::path& badRoot : {tmp_.path() / "missing", tmp_.path() / "file"}) {
    SCOPED_TRACE(badRoot);
    const RunResult r = testsupport::runProcess({CODESIGN_PATH, "--verify", kBundle},
                                                {{"UPDATER_SYSROOT", badRoot.string()}});
    expectRefusal(r, "UPDATER_SYSROOT");
  }
}

TEST_F(CodesignTool, WrongUsageExitsWithStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--sign"},
      {"--sign", "/keys/a.pem"},
      {"--sign", "/keys/a.pem", kBundle, "extra"},
      {"--verify"},
      {"--verify", kBundle, kBundle},
      {"--display"},
      {"--generate-key"},
      {"--generate-key", ""},
      {"--verify", ""},
      {"--unknown", kBundle},
      {"sign", "/keys/a.pem", kBundle},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto before = snapshot(root());
    const RunResult r = codesign(args);
    EXPECT_EQ(r.exitCode(), 2) << r.err;
    EXPECT_EQ(r.err.rfind("codesign: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(snapshot(root()), before);
  }
}

TEST_F(CodesignTool, UsageErrorsQuoteWhatTheyWereGivenEscaped) {
  struct Case {
    std::vector<std::string> args;
    std::string line;  ///< the first line on standard error
  };
  const Case cases[] = {
      {{"--unknown\x1B]0;pwned\x07\x1B[2J\n"
        "forged"},
       "codesign: unknown verb \"--unknown\\x1B]0;pwned\\x07\\x1B[2J\\nforged\""},
      {{"--verify", kBundle, "\xE2\x80\xAE\"x\"\xC2\x85\xFF"},
       "codesign: --verify: too many operands (\"\\u{202E}\\\"x\\\"\\u{0085}\\xFF\" is one too "
       "many)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const RunResult r = codesign(c.args);
    EXPECT_EQ(r.exitCode(), 2) << r.err;
    EXPECT_EQ(testsupport::lines(r.err).front(), c.line);
    EXPECT_EQ(testsupport::findLineControl(r.err, true), std::string::npos) << r.err;
  }
}

TEST_F(CodesignTool, AFailedSigningLeavesTheBundleAsItWas) {
  newKey("/keys/a.pem");
  const fs::path bundle = host(kBundle);
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string mentions;
  };
  const std::vector<Case> cases = {
      {"a named pipe in a signed bundle",
       [&] {
         succeed({"--sign", "/keys/a.pem", kBundle});
         ASSERT_EQ(::mkfifo((bundle / "Contents/Resources/pipe").c_str(), 0644), 0);
       },
       "\"Contents/Resources/pipe\" (a named pipe): cannot be signed"},
      {"a named pipe in an unsigned bundle",
       [&] {
         fs::remove_all(bundle / "Contents/_CodeSignature");
         ASSERT_EQ(::mkfifo((bundle / "Contents/MacOS/pipe").c_str(), 0644), 0);
       },
       "\"Contents/MacOS/pipe\" (a named pipe): cannot be signed"},
      {"a file where the signature's folder goes",
       [&] {
         fs::remove_all(bundle / "Contents/_CodeSignature");
         writeFile(bundle / "Contents/_CodeSignature", "in the way\n");
       },
       "is not a folder"},
      {"a link where the signature's folder goes",
       [&] {
         fs::create_directories(host("/elsewhere"));
         fs::create_symlink(host("/elsewhere"), bundle / "Contents/_CodeSignature");
       },
       "is not a folder"},
      {"a folder where the signature file goes",
       [&] { fs::create_directories(bundle / "Contents/_CodeSignature/CodeResources"); },
       "Is a directory"},
      {"no Contents folder", [&] { fs::remove_all(bundle / "Contents"); },
       "has no Contents folder"},
      {"something beside the signature file",
       [&] {
         succeed({"--sign", "/keys/a.pem", kBundle});
         writeFile(bundle / "Contents/_CodeSignature/notes", "beside the signature\n");
         fs::permissions(bundle / "Contents/_CodeSignature", fs::perms::owner_all);
       },
       "\"Contents/_CodeSignature/notes\" (a file): not allowed in the signature folder (only "
       "CodeResources is)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bundle);
    fs::remove_all(host("/elsewhere"));
    makeBundle(bundle);
    c.prepare();
    const auto before = snapshot(root());
    expectRefusal(codesign({"--sign", "/keys/a.pem", kBundle}), c.mentions);
    EXPECT_EQ(snapshot(root()), before);
  }
}

TEST_F(CodesignTool, SigningGivesTheSignatureItsModesWhateverTheUmask) {
  newKey("/keys/a.pem");
  const fs::path folder = host(kBundle) / "Contents/_CodeSignature";
  const auto modeOf = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  const mode_t oldMask = ::umask(0077);
  succeed({"--sign", "/keys/a.pem", kBundle});
  EXPECT_EQ(modeOf(folder), 0755u);
  EXPECT_EQ(modeOf(folder / "CodeResources"), 0644u);
  // A folder left with another mode takes the one a check requires.
  fs::permissions(folder, fs::perms::owner_all);
  succeed({"--sign", "/keys/a.pem", kBundle});
  ::umask(oldMask);
  EXPECT_EQ(modeOf(folder), 0755u);
  EXPECT_EQ(modeOf(folder / "CodeResources"), 0644u);
  EXPECT_EQ(succeed({"--verify", kBundle}), "");
  EXPECT_EQ(readFile(folder / "CodeResources")->rfind("code-signature 2\n", 0), 0u);
}

TEST_F(CodesignTool, AnUnsignedBundleIsRefused) {
  expectRefusal(codesign({"--verify", kBundle}), "\"/Applications/App.app\": not signed");
  expectRefusal(codesign({"--display", kBundle}), "not signed");
  fs::create_directories(host(kBundle) / "Contents/_CodeSignature");
  expectRefusal(codesign({"--display", kBundle}),
                "\"Contents/_CodeSignature/CodeResources\" (No such file or directory): code "
                "signature unreadable");
}

/// One way of changing a signed bundle, and the line --verify must refuse it with.
struct Tampering {
  std::string name;
  std::function<void(const fs::path& bundle, CodesignTool& test)> change;
  std::string reason;
};

TEST_F(CodesignTool, EveryTamperingIsRefusedWithItsReason) {
  newKey("/keys/a.pem");
  newKey("/keys/b.pem");
  const auto signedBy = [&](const std::string& key) {
    fs::remove_all(host("/Other.app"));
    makeBundle(host("/Other.app"));
    succeed({"--sign", key, "/Other.app"});
    return *readFile(codeResources("/Other.app"));
  };
  const auto replaceSignature = [](const fs::path& bundle, const std::string& bytes) {
    const fs::path file = bundle / "Contents/_CodeSignature/CodeResources";
    fs::remove(file);
    writeFile(file, bytes);
  };
  const auto lineOf = [](const std::string& text, const std::string& start) {
    const size_t at = text.find("\n" + start) + 1;
    return text.substr(at, text.find('\n', at) - at);
  };
  const std::string signatureFile = "\"Contents/_CodeSignature/CodeResources\"";
  const std::string garbled = signatureFile + " (";
  const std::vector<Tampering> cases = {
      {"one byte of one file changed",
       [](const fs::path& b, CodesignTool&) {
         flipByte(b / "Contents/Resources/sub/deep/large.bin", 1000000);
       },
       "\"Contents/Resources/sub/deep/large.bin\": file differs from the signature"},
      {"a file longer by a byte",
       [](const fs::path& b, CodesignTool&) {
         std::ofstream(b / "Contents/MacOS/App", std::ios::app) << '\n';
       },
       "\"Contents/MacOS/App\": file differs from the signature"},
      {"a file emptied",
       [](const fs::path& b, CodesignTool&) { writeFile(b / "Contents/Resources/a.txt", ""); },
       "\"Contents/Resources/a.txt\": file differs from the signature"},
      {"a file added",
       [](const fs::path& b, CodesignTool&) {
         writeFile(b / "Contents/Resources/new.txt", "new\n");
       },
       "\"Contents/Resources/new.txt\": not covered by the signature"},
      {"an empty folder added",
       [](const fs::path& b, CodesignTool&) { fs::create_directories(b / "Contents/Plugins"); },
       "\"Contents/Plugins\": not covered by the signature"},
      {"a named pipe added",
       [](const fs::path& b, CodesignTool&) {
         ASSERT_EQ(::mkfifo((b / "Contents/Resources/pipe").c_str(), 0644), 0);
       },
       "\"Contents/Resources/pipe\": not covered by the signature"},
      {"a file at the bundle's top added",
       [](const fs::path& b, CodesignTool&) { writeFile(b / "README", "hello\n"); },
       "\"README\": not covered by the signature"},
      {"a file removed",
       [](const fs::path& b, CodesignTool&) { fs::remove(b / "Contents/Resources/a.txt"); },
       "\"Contents/Resources/a.txt\": missing (recorded in the signature)"},
      {"a folder removed with what it holds",
       [](const fs::path& b, CodesignTool&) { fs::remove_all(b / "Contents/Resources/sub"); },
       "\"Contents/Resources/sub\": missing (recorded in the signature)"},
      {"Info.plist removed",
       [](const fs::path& b, CodesignTool&) { fs::remove(b / "Contents/Info.plist"); },
       "\"Contents/Info.plist\": missing (recorded in the signature)"},
      {"a link retargeted",
       [](const fs::path& b, CodesignTool&) {
         fs::remove(b / "Contents/Resources/current");
         fs::create_symlink("sub/deep", b / "Contents/Resources/current");
       },
       "\"Contents/Resources/current\" (now to \"sub/deep\", signed \"sub\"): link retargeted"},
      {"a file's mode changed",
       [](const fs::path& b, CodesignTool&) {
         fs::permissions(b / "Contents/MacOS/App", fs::perms::owner_exec, fs::perm_options::remove);
       },
       "\"Contents/MacOS/App\" (now 0655, signed 0755): mode changed"},
      {"a set-id bit dropped",
       [](const fs::path& b, CodesignTool&) {
         fs::permissions(b / "Contents/MacOS/helper", fs::perms::set_uid, fs::perm_options::remove);
       },
       "\"Contents/MacOS/helper\" (now 0755, signed 4755): mode changed"},
      {"a folder's mode changed",
       [](const fs::path& b, CodesignTool&) {
         fs::permissions(b / "Contents/Resources/sub", fs::perms::others_all,
                         fs::perm_options::remove);
       },
       "\"Contents/Resources/sub\" (now 0750, signed 0755): mode changed"},
      {"a file replaced by a folder",
       [](const fs::path& b, CodesignTool&) {
         fs::remove(b / "Contents/Resources/a.txt");
         fs::create_directories(b / "Contents/Resources/a.txt");
       },
       "\"Contents/Resources/a.txt\" (now a folder, signed a file): kind changed"},
      {"a file replaced by a link to the same data",
       [](const fs::path& b, CodesignTool&) {
         fs::rename(b / "Contents/Resources/a.txt", b / "Contents/Resources/sub/a.txt");
         fs::create_symlink("sub/a.txt", b / "Contents/Resources/a.txt");
       },
       "\"Contents/Resources/a.txt\" (now a link, signed a file): kind changed"},
      {"a link replaced by the folder it led to",
       [](const fs::path& b, CodesignTool&) {
         fs::remove(b / "Contents/Resources/current");
         fs::rename(b / "Contents/Resources/sub", b / "Contents/Resources/current");
       },
       "\"Contents/Resources/current\" (now a folder, signed a link): kind changed"},
      {"the identifier changed in Info.plist",
       [](const fs::path& b, CodesignTool&) {
         writeFile(b / "Contents/Info.plist", infoPlist("com.example.other"));
       },
       "\"Contents/Info.plist\" (CFBundleIdentifier \"com.example.other\", signed "
       "\"com.example.app\"): bundle identifier differs from the signed one"},
      {"Info.plist changed, not its identifier",
       [](const fs::path& b, CodesignTool&) {
         writeFile(b / "Contents/Info.plist", infoPlist("com.example.app", "NSExtra"));
       },
       "\"Contents/Info.plist\": file differs from the signature"},
      {"the signature file removed",
       [](const fs::path& b, CodesignTool&) {
         fs::remove(b / "Contents/_CodeSignature/CodeResources");
       },
       signatureFile + " (No such file or directory): code signature unreadable"},
      {"the signature folder removed",
       [](const fs::path& b, CodesignTool&) { fs::remove_all(b / "Contents/_CodeSignature"); },
       "\"/Applications/App.app\": not signed"},
      {"the signature folder replaced by a link to a valid one",
       [](const fs::path& b, CodesignTool& t) {
         fs::rename(b / "Contents/_CodeSignature", t.host("/saved"));
         fs::create_symlink(t.host("/saved"), b / "Contents/_CodeSignature");
       },
       "\"Contents/_CodeSignature\" (a link): signature folder is not a plain folder"},
      {"an executable file beside the signature",
       [](const fs::path& b, CodesignTool&) {
         writeFile(b / "Contents/_CodeSignature/run.sh", "#!/bin/sh\n", 0755);
       },
       "\"Contents/_CodeSignature/run.sh\" (a file): not allowed in the signature folder (only "
       "CodeResources is)"},
      {"a folder beside the signature, sorting before it",
       [](const fs::path& b, CodesignTool&) {
         fs::create_directory(b / "Contents/_CodeSignature/A");
         fs::permissions(b / "Contents/_CodeSignature/CodeResources", fs::perms::all);
       },
       "\"Contents/_CodeSignature/A\" (a folder): not allowed in the signature folder"},
      {"a link beside the signature",
       [](const fs::path& b, CodesignTool&) {
         fs::create_symlink("CodeResources", b / "Contents/_CodeSignature/Copy");
       },
       "\"Contents/_CodeSignature/Copy\" (a link): not allowed in the signature folder"},
      {"a named pipe beside the signature",
       [](const fs::path& b, CodesignTool&) {
         ASSERT_EQ(::mkfifo((b / "Contents/_CodeSignature/pipe").c_str(), 0644), 0);
       },
       "\"Contents/_CodeSignature/pipe\" (a named pipe): not allowed in the signature folder"},
      {"a second link to the signature file, elsewhere",
       [](const fs::path& b, CodesignTool& t) {
         ASSERT_EQ(::link((b / "Contents/_CodeSignature/CodeResources").c_str(),
                          t.host("/saved").c_str()),
                   0);
       },
       "\"Contents/_CodeSignature/CodeResources\" (2 links): signature file linked from "
       "elsewhere too"},
      {"the signature folder open to all",
       [](const fs::path& b, CodesignTool&) {
         fs::permissions(b / "Contents/_CodeSignature", fs::perms::all);
       },
       "\"Contents/_CodeSignature\" (now 0777, must be 0755): mode changed"},
      {"the signature folder closed to others",
       [](const fs::path& b, CodesignTool&) {
         fs::permissions(b / "Contents/_CodeSignature", fs::perms::owner_all);
       },
       "\"Contents/_CodeSignature\" (now 0700, must be 0755): mode changed"},
      {"the signature file open to all",
       [](const fs::path& b, CodesignTool&) {
         fs::permissions(b / "Contents/_CodeSignature/CodeResources",
                         fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
       },
       "\"Contents/_CodeSignature/CodeResources\" (now 0666, must be 0644): mode changed"},
      {"the signature file replaced by a folder",
       [](const fs::path& b, CodesignTool&) {
         fs::remove(b / "Contents/_CodeSignature/CodeResources");
         fs::create_directory(b / "Contents/_CodeSignature/CodeResources");
       },
       signatureFile + " (not a file): code signature unreadable"},
      {"the signature file replaced by a link to itself elsewhere",
       [](const fs::path& b, CodesignTool& t) {
         fs::rename(b / "Contents/_CodeSignature/CodeResources", t.host("/saved"));
         fs::create_symlink(t.host("/saved"), b / "Contents/_CodeSignature/CodeResources");
       },
       garbled + "a symbolic link): code signature unreadable"},
      {"the signature file truncated",
       [&](const fs::path& b, CodesignTool&) {
         const std::string bytes = *readFile(b / "Contents/_CodeSignature/CodeResources");
         replaceSignature(b, bytes.substr(0, bytes.size() / 2));
       },
       garbled + "no signature line at its end): code signature garbled"},
      {"the signature file without its last byte",
       [&](const fs::path& b, CodesignTool&) {
         const std::string bytes = *readFile(b / "Contents/_CodeSignature/CodeResources");
         replaceSignature(b, bytes.substr(0, bytes.size() - 1));
       },
       garbled + "no signature line at its end): code signature garbled"},
      {"the signature file empty",
       [&](const fs::path& b, CodesignTool&) { replaceSignature(b, ""); },
       garbled + "empty): code signature garbled"},
      {"the signature file random bytes",
       [&](const fs::path& b, CodesignTool&) {
         std::mt19937 random(11);
         std::string bytes(4096, '\0');
         for (auto& c : bytes) c = static_cast<char>(random());
         replaceSignature(b, bytes);
       },
       "code signature garbled"},
      {"a flipped byte in the signed part",
       [&](const fs::path& b, CodesignTool&) {
         std::string bytes = *readFile(b / "Contents/_CodeSignature/CodeResources");
         const size_t at = bytes.find("identifier com.example.app") + 11;
         bytes[at] = 'C';  // still well-formed: only the signature can tell
         replaceSignature(b, bytes);
       },
       garbled + "its signature does not match its contents): code signature garbled"},
      {"a flipped digit in the signature",
       [&](const fs::path& b, CodesignTool&) {
         std::string bytes = *readFile(b / "Contents/_CodeSignature/CodeResources");
         char& digit = bytes[bytes.size() - 2];
         digit = digit == '0' ? '1' : '0';
         replaceSignature(b, bytes);
       },
       garbled + "its signature does not match its contents): code signature garbled"},
      {"a valid file from another key with the public key swapped",
       [&](const fs::path& b, CodesignTool&) {
         const std::string ours = *readFile(b / "Contents/_CodeSignature/CodeResources");
         std::string theirs = signedBy("/keys/b.pem");
         const std::string theirSigner = lineOf(theirs, "signer ");
         theirs.replace(theirs.find(theirSigner), theirSigner.size(), lineOf(ours, "signer "));
         replaceSignature(b, theirs);
       },
       garbled + "its signature does not match its contents): code signature garbled"},
  };
  for (const Tampering& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path bundle = host(kBundle);
    fs::remove_all(bundle);
    fs::remove_all(host("/saved"));
    makeBundle(bundle);
    succeed({"--sign", "/keys/a.pem", kBundle});
    c.change(bundle, *this);
    const RunResult r = codesign({"--verify", kBundle});
    expectRefusal(r, c.reason);
  }
}

TEST_F(CodesignTool, ReportsTheFirstDifferenceInPathOrder) {
  newKey("/keys/a.pem");
  // Enough folders that several workers share the walk.
  const fs::path data = host(kBundle) / "Contents/Resources/data";
  for (int d = 0; d < 40; ++d) {
    for (int f = 0; f < 25; ++f) {
      writeFile(data / ("d" + std::to_string(10 + d)) / ("f" + std::to_string(10 + f)),
                std::string(100 + f, static_cast<char>('a' + d % 26)));
    }
  }
  succeed({"--sign", "/keys/a.pem", kBundle});
  struct Step {
    std::function<void()> change;
    std::string first;  ///< what --verify names from now on
  };
  const std::vector<Step> steps = {
      {[&] {
         for (int d = 49; d >= 22; d -= 3) flipByte(data / ("d" + std::to_string(d)) / "f30", 5);
       },
       "\"Contents/Resources/data/d22/f30\": file differs"},
      {[&] { writeFile(data / "d19/zz", "late in d19\n"); },
       "\"Contents/Resources/data/d19/zz\": not covered"},
      {[&] { fs::remove(data / "d15/f34"); }, "\"Contents/Resources/data/d15/f34\": missing"},
      {[&] { fs::permissions(data / "d12", fs::perms::group_write, fs::perm_options::add); },
       "\"Contents/Resources/data/d12\" (now 0775, signed 0755): mode changed"},
      {[&] { writeFile(data / "d11/f10", "shorter"); },
       "\"Contents/Resources/data/d11/f10\": file differs"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.first);
    step.change();
    // The same answer however the workers happen to divide the walk.
    for (int round = 0; round < 5; ++round)
      expectRefusal(codesign({"--verify", kBundle}), step.first);
  }
}

TEST_F(CodesignTool, AnItemThatCannotBeReadIsNamed) {
  newKey("/keys/a.pem");
  const fs::path sub = host(kBundle) / "Contents/Resources/sub";
  fs::permissions(sub, fs::perms::owner_all);
  succeed({"--sign", "/keys/a.pem", kBundle});
  // Root reads any folder: the check runs as nobody, to whom the rest of the root is open.
  std::vector<std::string> argv{CODESIGN_PATH, "--verify", kBundle};
  if (::geteuid() == 0) {
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv to run the check as nobody";
    argv = testsupport::asNobody(argv);
    fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
  }
  const RunResult r = testsupport::runProcess(argv, {{"UPDATER_SYSROOT", root().string()}},
                                              std::chrono::seconds(60));
  if (r.exitCode() == 127 || r.err.find("setpriv:") != std::string::npos) {
    GTEST_SKIP() << "could not run the check as nobody: " << r.err;
  }
  expectRefusal(r, "could not read \"Contents/Resources/sub\": Permission denied");
}

TEST_F(CodesignTool, NamesInMessagesStayOnOneLine) {
  newKey("/keys/a.pem");
  const fs::path resources = host(kBundle) / "Contents/Resources";
  writeFile(resources / "two\nlines", "x\n");
  writeFile(resources / "tab\there \"quoted\"", "x\n");
  succeed({"--sign", "/keys/a.pem", kBundle});
  // Each step adds a difference that sorts before the ones already there.
  flipByte(resources / "two\nlines", 0);
  expectRefusal(codesign({"--verify", kBundle}),
                "\"Contents/Resources/two\\nlines\": file differs");
  fs::remove(resources / "tab\there \"quoted\"");
  expectRefusal(codesign({"--verify", kBundle}),
                "\"Contents/Resources/tab\\there \\\"quoted\\\"\": missing");
  fs::remove(resources / "not UTF-8 \xff");
  expectRefusal(codesign({"--verify", kBundle}), "\"Contents/Resources/not UTF-8 \\xFF\": missing");
}

}  // namespace
}  // namespace codesign_test
