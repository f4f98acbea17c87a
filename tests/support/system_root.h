// A throwaway system root for running the built updater for real: the updater bundle in a
// folder of its own, the disk image tool at /usr/bin/hdiutil, and helpers to install the demo
// application and make images. What a run leaves running (the relaunched application above
// all) goes to the test process, which is made a subreaper.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "temp_dir.h"

namespace testsupport {

namespace fs = std::filesystem;

class SystemRoot {
 public:
  /// Lays out a new root: /Applications/Tools/Updater.app, /usr/bin/hdiutil; makes the test
  /// process the subreaper of what the runs leave.
  SystemRoot();
  ~SystemRoot();
  SystemRoot(const SystemRoot&) = delete;
  SystemRoot& operator=(const SystemRoot&) = delete;

  const fs::path& hostRoot() const { return root_; }
  /// The host path of a path inside the root.
  fs::path host(const std::string& rootPath) const;

  static constexpr const char* kAppPath = "/Applications/OrbisaMessenger.app";
  static constexpr const char* kTempAppPath = "/Applications/OrbisaMessenger_temp.app";
  static constexpr const char* kBase = "/Applications/Tools";
  static constexpr const char* kDownload = "/Applications/Tools/Download";
  /// The names our updater may leave in /Applications, besides the installed bundle.
  static constexpr const char* kStagingName = ".OrbisaMessenger.app.updating";
  static constexpr const char* kRemovingName = ".OrbisaMessenger_temp.app.removing";
  /// The lock that keeps two runs on the installed application apart; a killed run leaves it.
  static constexpr const char* kLockName = ".OrbisaMessenger.app.lock";
  /// The lock's record of the set-aside bundle, and the name it is written under first; a
  /// run killed while the installed bundle is set aside leaves the record.
  static constexpr const char* kRecordName = ".OrbisaMessenger.app.record";
  static constexpr const char* kNewRecordName = ".OrbisaMessenger.app.record.new";

  /// Writes a demo application bundle of `version` at host path `bundle`; `extraFiles` more
  /// files of `extraSize` bytes each under Contents/Resources make it larger.
  void writeDemoBundle(const fs::path& bundle, const std::string& version, int extraFiles = 0,
                       size_t extraSize = 0) const;
  /// Installs the demo application of `version` at /Applications/OrbisaMessenger.app.
  void installApp(const std::string& version, int extraFiles = 0, size_t extraSize = 0) const;
  /// The version of the bundle at `rootPath`, from its Contents/Resources/version.txt.
  std::optional<std::string> versionAt(const std::string& rootPath = kAppPath) const;

  /// Makes Download/`imageName` holding a demo bundle of `version` named OrbisaMessenger.app,
  /// in a volume named `volumeName`, with our disk image tool.
  void makeUpdateImage(const std::string& imageName, const std::string& volumeName,
                       const std::string& version, int extraFiles = 0, size_t extraSize = 0) const;
  /// Makes Download/`imageName` from the contents of host folder `source`.
  void makeImageOf(const fs::path& source, const std::string& imageName,
                   const std::string& volumeName) const;

  /// Has the disk image tool's attach, whatever the image, make nothing and report `mountPath`
  /// (a path inside the root) as the volume it made; its detach stays the real tool's. For a
  /// volume put there by hand, with content our image tool would never make: a run installs
  /// only from a volume its attach reported.
  void attachReports(const std::string& mountPath) const;

  /// The environment a run in this root gets.
  std::map<std::string, std::string> environment() const;
  /// Runs the updater bundle's executable with `arguments`.
  RunResult runUpdater(const std::vector<std::string>& arguments = {},
                       const std::map<std::string, std::string>& extraEnv = {},
                       std::chrono::seconds limit = std::chrono::seconds(60)) const;
  /// The host path of the updater's executable.
  fs::path updaterExecutable() const;

  /// Starts the installed application's executable so that it runs for `seconds`, as an
  /// application the user has not quit yet.
  std::unique_ptr<Child> startInstalledApp(int seconds) const;
  /// Starts the demo application at host path `executable` in this root's environment, to run
  /// for `seconds`; returns once it has recorded its arguments at host path `record` (the test
  /// fails when that takes a minute).
  std::unique_ptr<Child> startApp(const fs::path& executable, int seconds,
                                  const fs::path& record) const;

  /// The log the last run wrote, or nothing.
  std::optional<std::string> log() const;
  /// What the demo application relaunched by the runs that have ended received, or nothing
  /// when none was relaunched: waits until what those runs left running has ended (the
  /// application records its arguments before it ends), the test's own children aside. The
  /// test fails when that takes more than a minute.
  std::optional<std::vector<std::string>> relaunchArguments() const;
  /// Names of the items in /Applications.
  std::vector<std::string> applicationsEntries() const;

 private:
  TempDir dir_;
  fs::path root_;
};

}  // namespace testsupport
