// A throwaway system root for running the built updater for real: the updater bundle in a
// folder of its own, the disk image tool at /usr/bin/hdiutil, and helpers to install the demo
// application, make images and run processes with a time limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

/// How a process run by the tests ended, and what it printed.
struct RunResult {
  bool timedOut = false;
  bool signaled = false;
  int status = -1;  ///< exit status, or the signal when `signaled`
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};
};

/// Runs `argv` (argv[0] a host path) with the environment `env` added to the tests' own, no
/// shell involved; kills it after `limit`.
RunResult runProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               std::chrono::seconds limit = std::chrono::seconds(60));

/// A started process that is killed, if still running, when this goes away.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int pid() const { return pid_; }
  /// Waits up to `limit` for it to end; its exit status, or nothing when still running.
  std::optional<int> wait(std::chrono::milliseconds limit);

 private:
  int pid_ = -1;
  bool reaped_ = false;
};

/// Splits text into lines; a final line feed ends the last line rather than starting one.
std::vector<std::string> lines(const std::string& text);

/// Reads a whole file; nothing when it cannot be read.
std::optional<std::string> readFile(const fs::path& path);
void writeFile(const fs::path& path, const std::string& bytes);

class SystemRoot {
 public:
  /// Lays out a new root: /Applications/Tools/Updater.app, /usr/bin/hdiutil.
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

  /// The log the last run wrote, or nothing.
  std::optional<std::string> log() const;
  /// Waits up to a few seconds for the relaunched demo application to record its arguments.
  std::optional<std::vector<std::string>> relaunchArguments(
      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;
  /// Names of the items in /Applications.
  std::vector<std::string> applicationsEntries() const;

 private:
  fs::path root_;
};

}  // namespace testsupport
