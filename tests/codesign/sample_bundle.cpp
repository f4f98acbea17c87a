// Bundles for the code signature tests.
#include "sample_bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>

#include "files.h"

namespace codesign_test {

std::string infoPlist(const std::string& identifier, const std::string& extraKey) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "  <key>CFBundleExecutable</key>\n  <string>App</string>\n"
      "  <key>CFBundleName</key>\n  <string>App</string>\n";
  if (!identifier.empty()) {
    out += "  <key>CFBundleIdentifier</key>\n  <string>" + identifier + "</string>\n";
  }
  if (!extraKey.empty()) out += "  <key>" + extraKey + "</key>\n  <string>yes</string>\n";
  return out + "</dict>\n</plist>\n";
}

void makeBundle(const fs::path& bundle, const std::string& identifier) {
  if (fs::exists(fs::symlink_status(bundle)))
    throw std::runtime_error("exists: " + bundle.string());
  const fs::path c = bundle / "Contents";
  const auto file = [](const fs::path& path, const std::string& data, fs::perms mode) {
    testsupport::writeFile(path, data);
    fs::permissions(path, mode);
  };
  using fs::perms;
  const perms rw = perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
  const perms rwx = rw | perms::owner_exec | perms::group_exec | perms::others_exec;

  file(c / "Info.plist", infoPlist(identifier), rw);
  file(c / "MacOS/App", "#!/bin/sh\necho app\n", rwx);
  file(c / "MacOS/helper", "#!/bin/sh\necho helper\n", rwx | perms::set_uid);
  file(c / "Resources/a.txt", "alpha\n", rw);
  file(c / "Resources/empty", "", rw);
  file(c / "Resources/readonly.txt", "read only\n",
       perms::owner_read | perms::group_read | perms::others_read);
  file(c / "Resources/R\xc3\xa9sum\xc3\xa9 50%.txt", "r\xc3\xa9sum\xc3\xa9\n", rw);
  file(c / "Resources/not UTF-8 \xff", "bytes\n", rw);
  std::mt19937 random(7);
  std::string large(1536 * 1024 + 17, '\0');  // three reads and a bit
  for (auto& ch : large) ch = static_cast<char>(random());
  file(c / "Resources/sub/deep/large.bin", large, rw);
  file(c / "Resources/sub/b.txt", "beta\n", rw);
  fs::create_directories(c / "Resources/empty folder");
  fs::create_symlink("sub", c / "Resources/current");
  fs::create_symlink("/nowhere/at/all", c / "Resources/dangling");
  file(c / "Frameworks/Lib.framework/Versions/A/Lib", "library\n", rwx);
  fs::create_symlink("A", c / "Frameworks/Lib.framework/Versions/Current");
  fs::create_symlink("Versions/Current/Lib", c / "Frameworks/Lib.framework/Lib");
}

std::map<std::string, std::string> snapshot(const fs::path& top) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) throw std::runtime_error("lstat " + p.string());
    std::string value = std::to_string(st.st_mode) + " ";
    if (S_ISLNK(st.st_mode)) {
      value += "-> " + fs::read_symlink(p).string();
    } else if (S_ISREG(st.st_mode)) {
      value += testsupport::readFile(p).value_or("<unreadable>");
    }
    out[fs::relative(p, top).string()] = value;
  }
  return out;
}

void flipByte(const fs::path& path, size_t offset) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  const int c = f.get();
  if (c == EOF)
    throw std::runtime_error("no byte " + std::to_string(offset) + " in " + path.string());
  f.seekp(static_cast<std::streamoff>(offset));
  f.put(static_cast<char>(~c));
  if (!f.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace codesign_test
