// A throwaway system root for running the built updater for real.
#include "system_root.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "files.h"
#include "items.h"
#include "lines.h"
#include "plist_text.h"
#include "wait.h"

namespace testsupport {
namespace {

std::string plist(const std::string& version) {
  return dictPlist(plistString("CFBundleExecutable", "OrbisaMessenger") +
                   plistString("CFBundleIdentifier", "com.orbisa.messenger") +
                   plistString("CFBundleName", "OrbisaMessenger") +
                   plistString("CFBundleShortVersionString", version) +
                   plistString("CFBundleVersion", version));
}

}  // namespace

SystemRoot::SystemRoot() : dir_(fs::temp_directory_path(), "updater-root"), root_(dir_.path()) {
  becomeSubreaper();
  fs::create_directories(host(kBase));
  fs::copy(UPDATER_BUNDLE_DIR, host(std::string(kBase) + "/Updater.app"),
           fs::copy_options::recursive);
  fs::create_directories(host("/usr/bin"));
  fs::copy_file(HDIUTIL_PATH, host("/usr/bin/hdiutil"));
}

// What the runs left running goes first, so that nothing writes into the root as it goes.
SystemRoot::~SystemRoot() { endAllChildren(ChildrenToEnd::kNotHeld); }

fs::path SystemRoot::host(const std::string& rootPath) const {
  return root_ / fs::path(rootPath).relative_path();
}

void SystemRoot::writeDemoBundle(const fs::path& bundle, const std::string& version, int extraFiles,
                                 size_t extraSize) const {
  fs::create_directories(bundle / "Contents/MacOS");
  fs::copy_file(DEMO_APP_PATH, bundle / "Contents/MacOS/OrbisaMessenger",
                fs::copy_options::overwrite_existing);
  writeFile(bundle / "Contents/Info.plist", plist(version));
  writeFile(bundle / "Contents/Resources/version.txt", version + "\n");
  fs::create_symlink("Resources/version.txt", bundle / "Contents/current-version");
  for (int i = 0; i < extraFiles; ++i) {
    const std::string name =
        "Contents/Resources/data/" + std::to_string(i % 16) + "/file-" + std::to_string(i) + ".bin";
    writeFile(bundle / name, std::string(extraSize, static_cast<char>('a' + i % 26)) + version);
  }
}

void SystemRoot::installApp(const std::string& version, int extraFiles, size_t extraSize) const {
  writeDemoBundle(host(kAppPath), version, extraFiles, extraSize);
}

std::optional<std::string> SystemRoot::versionAt(const std::string& rootPath) const {
  auto text = readFile(host(rootPath) / "Contents/Resources/version.txt");
  if (text && !text->empty() && text->back() == '\n') text->pop_back();
  return text;
}

void SystemRoot::makeImageOf(const fs::path& source, const std::string& imageName,
                             const std::string& volumeName) const {
  fs::create_directories(host(kDownload));
  const auto made = runProcess({HDIUTIL_PATH, "create", "-srcfolder", source.string(), "-volname",
                                volumeName, (host(kDownload) / imageName).string()},
                               {{"UPDATER_SYSROOT", "/"}});
  if (made.status != 0 || made.signaled) {
    throw std::runtime_error("hdiutil create failed: " + made.err);
  }
}

void SystemRoot::makeUpdateImage(const std::string& imageName, const std::string& volumeName,
                                 const std::string& version, int extraFiles,
                                 size_t extraSize) const {
  const fs::path staging = root_ / "image-source";
  fs::remove_all(staging);
  writeDemoBundle(staging / "OrbisaMessenger.app", version, extraFiles, extraSize);
  makeImageOf(staging, imageName, volumeName);
  fs::remove_all(staging);
}

void SystemRoot::attachReports(const std::string& mountPath) const {
  // A script of the shell's (started as the tool is, without a shell of the updater's): the
  // mount path in single quotes, each quote in it closed, escaped and reopened.
  std::string quoted = "'";
  for (const char c : mountPath) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  const fs::path tool = host("/usr/bin/hdiutil");
  const fs::path real = host("/usr/bin/hdiutil-real");
  if (!fs::exists(real)) fs::rename(tool, real);
  fs::remove(tool);
  writeFile(tool,
            "#!/bin/sh\n"
            "if [ \"$1\" = attach ]; then printf '%s\\n' " +
                quoted +
                "; exit 0; fi\n"
                "exec '" +
                real.string() + "' \"$@\"\n",
            0755);
}

std::map<std::string, std::string> SystemRoot::environment() const {
  return {{"UPDATER_SYSROOT", root_.string()},
          {"DEMO_APP_RECORD", (root_ / "relaunch.arguments").string()}};
}

fs::path SystemRoot::updaterExecutable() const {
  return host(std::string(kBase) + "/Updater.app/Contents/MacOS/Updater");
}

RunResult SystemRoot::runUpdater(const std::vector<std::string>& arguments,
                                 const std::map<std::string, std::string>& extraEnv,
                                 std::chrono::seconds limit) const {
  std::vector<std::string> argv{updaterExecutable().string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto env = environment();
  for (const auto& [key, value] : extraEnv) env[key] = value;
  return runProcess(argv, env, limit);
}

std::unique_ptr<Child> SystemRoot::startInstalledApp(int seconds) const {
  return startApp(host(kAppPath) / "Contents/MacOS/OrbisaMessenger", seconds,
                  root_ / "running-app.arguments");
}

std::unique_ptr<Child> SystemRoot::startApp(const fs::path& executable, int seconds,
                                            const fs::path& record) const {
  auto env = environment();
  env["DEMO_APP_STAY"] = std::to_string(seconds);
  env["DEMO_APP_RECORD"] = record.string();
  auto child = std::make_unique<Child>(std::vector<std::string>{executable.string()}, env);
  // Running once it has recorded its arguments, so a poll cannot miss it.
  EXPECT_TRUE(waitUntil([&] { return fs::exists(record); }, std::chrono::minutes(1)))
      << executable << " did not start";
  return child;
}

std::optional<std::string> SystemRoot::log() const { return readFile(host(kBase) / "Log.txt"); }

std::optional<std::vector<std::string>> SystemRoot::relaunchArguments() const {
  // A run starts the application before it ends, which leaves it to this process: once it has
  // ended too, its record is whole, or there is none because nothing was relaunched.
  EXPECT_TRUE(reapAllChildren(std::chrono::minutes(1)))
      << "what the run left is still running a minute later";
  const auto text = readFile(root_ / "relaunch.arguments");
  if (!text) return std::nullopt;
  return lines(*text);
}

std::vector<std::string> SystemRoot::applicationsEntries() const {
  return entryNames(host("/Applications"));
}

}  // namespace testsupport
