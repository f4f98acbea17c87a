// The update controller and its operations.
#include "updater/view_controller.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "log/logger.h"
#include "platform/child_process.h"
#include "platform/file_manager.h"
#include "platform/process_info.h"
#include "platform/text.h"
#include "platform/workspace.h"
#include "updater/log_texts.h"

namespace {

constexpr int kPollLimit = 10;
constexpr double kPollInterval = 1.0;
constexpr int kExitStatus = -1;
const char* const kDiskImageTool = "/usr/bin/hdiutil";
/// A tool still running after this long is not going to end by itself.
constexpr std::chrono::minutes kToolTimeLimit{10};
const char* const kRelaunchArgument = "/bin";

void log(const std::string& text) { Logger::shared().add(text); }

/// A name or path from outside the updater as the log shows it: on one line, with nothing in
/// it that could fake a line or drive a terminal.
std::string shown(const std::string& name) {
  return platform::text::escaped(name, platform::text::Escape::kName);
}

/// The mount points a disk image tool's attach printed: on each line, what follows its last
/// tab (the platform's tool prints the device and the kind of each volume before it), or the
/// line itself when it has no tab; only absolute paths, as the volumes are listed.
std::vector<std::string> mountPointsIn(const std::string& output) {
  std::vector<std::string> points;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    start = end + 1;
    if (const size_t tab = line.rfind('\t'); tab != std::string::npos) line.erase(0, tab + 1);
    if (!line.empty() && line.front() == '/') {
      points.push_back(platform::FileURL::fromPath(line).path());
    }
  }
  return points;
}

}  // namespace

void ViewController::viewDidLoad() {
  ViewControllerBase::viewDidLoad();
  isOrbisa = true;
  appName = "OrbisaMessenger";
  appPath = isOrbisa ? "/Applications/OrbisaMessenger.app" : "/Applications/Marlune.app";
  tempAppPath =
      isOrbisa ? "/Applications/OrbisaMessenger_temp.app" : "/Applications/Marlune_temp.app";
  platform::dispatchOnMainThread([self = shared_from_this()] { self->run(); });
}

std::any ViewController::representedObject() const {
  return ViewControllerBase::representedObject();
}

void ViewController::setRepresentedObject(std::any object) {
  ViewControllerBase::setRepresentedObject(std::move(object));
}

bool ViewController::connectOutlet(const std::string& name,
                                   const std::shared_ptr<platform::ProgressIndicator>& indicator) {
  if (name != "progressBar") return false;
  progressBar = indicator;
  return true;
}

void ViewController::run() {
  // Runs on the same installed application take turns, whichever copy of the updater they
  // are and whoever runs them. A run that cannot be sure of its turn installs nothing: it
  // waits for the application as usual, then relaunches the installed version.
  const bool locked = lockApplication();
  if (!checkMarluneRunning()) {
    Logger::shared().writeLog();
    endRun();
    return;
  }
  if (locked) install();
  Logger::shared().writeLog();
  finishUpdater();
}

bool ViewController::lockApplication() {
  auto lock = platform::ItemLock::acquire(appPath);
  if (!lock) {
    log(logtext::kFailedLock + lock.error().localizedDescription());
    return false;
  }
  lock_ = std::move(lock.value());
  return true;
}

void ViewController::endRun() {
  if (lock_) lock_->release();
  platform::endProcess(kExitStatus);
}

Replacement& ViewController::replacement() {
  if (!replacement_) replacement_.emplace(appPath, tempAppPath, lock_ ? &*lock_ : nullptr);
  return *replacement_;
}

void ViewController::advance(double delta) {
  if (auto indicator = progressBar.lock()) indicator->incrementBy(delta);
}

void ViewController::install() {
  // A set-aside bundle that an interrupted run left and that cannot go back is the installed
  // application: nothing may change beside it until it is back.
  if (!replacement().finishInterruptedRun()) return;
  const auto pkg = getPath();
  advance(10);
  if (!pkg) {
    log(logtext::kGetUpdateFileFailed);
    return;
  }
  attach(pkg->path());
  advance(10);
  const std::string name = pkg->deletingPathExtension().lastPathComponent();
  const auto vol = getVolumePath(name);
  if (!vol) {
    log(logtext::kFailToGetVolumePath);
  } else {
    advance(10);
    const auto source = vol->appending(appName + ".app");
    copy(source.path());
    detach(vol->path());
  }
  advance(10);
}

bool ViewController::checkMarluneRunning() {
  const platform::Workspace workspace;
  for (int poll = 0; poll < kPollLimit; ++poll) {
    std::vector<int> instances;
    for (const auto& app : workspace.runningApplications()) {
      if (app.localizedName && platform::text::canonicallyEqual(*app.localizedName, appName)) {
        instances.push_back(app.processIdentifier);
      }
    }
    if (instances.empty()) {
      log(appName + logtext::kIsTerminated);
      return true;
    }
    log(appName + logtext::kIsRunning);
    // Cut short once every instance this poll saw has quit: the next poll then finds none of
    // them, and instances quitting one after another take no more polls than they would.
    workspace.waitForTermination(instances, kPollInterval);
  }
  return false;
}

void ViewController::finishUpdater() {
  const auto url = platform::FileURL::fromPath(appPath);
  platform::writeStandardOutputLine(url.path());
  platform::OpenConfiguration configuration;
  configuration.arguments = {kRelaunchArgument};
  // Whatever the outcome, the run is over; the log was written before, and a failed open is
  // added to it.
  platform::Workspace().openApplication(
      url, configuration, [self = shared_from_this()](auto, const auto& error) {
        if (error)
          Logger::shared().addToWrittenLog(logtext::kOpenFailed + error->localizedDescription());
        platform::dispatchOnMainThread([self] { self->endRun(); });
      });
  // The application is on its way; what this run put out of the way goes while it starts, and
  // the process ends only after that.
  replacement().removeDiscarded();
}

std::optional<platform::FileURL> ViewController::getPath() {
  const auto download = platform::FileURL::fromPath(platform::mainBundlePath())
                            .deletingLastPathComponent()
                            .appending("Download");
  log(logtext::kPath + shown(download.path()));
  for (const auto& argument : platform::processArguments()) log(shown(argument));
  const auto entries = fileManager_.contentsOfDirectory(download.path());
  if (!entries) {
    log(logtext::kGetPathFail + entries.error().description());
    return std::nullopt;
  }
  for (const auto& entry : entries.value()) log(shown(entry));
  for (const auto& entry : entries.value()) {
    if (platform::text::containsCanonically(entry, ".dmg")) return download.appending(entry);
  }
  return std::nullopt;
}

void ViewController::copy(const std::string& path) {
  replacement().replace(path, [this] { advance(20); });
}

void ViewController::attach(const std::string& path) {
  // The volume installed from is one this attach made: one already mounted under the same
  // name (an older image the person opened, another account's) never is.
  attachedVolumes_ = mountPointsIn(runDiskImageTool("attach", path));
}

void ViewController::detach(const std::string& path) { (void)runDiskImageTool("detach", path); }

std::string ViewController::runDiskImageTool(const std::string& verb, const std::string& path) {
  const auto result = platform::runChildProcess(kDiskImageTool, {verb, path}, kToolTimeLimit);
  using Outcome = platform::ChildProcessResult::Outcome;
  if (result.outcome == Outcome::kCouldNotStart) {
    log(std::string(kDiskImageTool) + " " + verb + logtext::kToolCouldNotStart +
        result.startError->localizedDescription());
    return {};
  }
  // The tool's own line feeds stay; anything else that could drive a terminal is escaped.
  log(platform::text::escaped(result.standardOutput, platform::text::Escape::kToolOutput));
  log(platform::text::escaped(result.standardError, platform::text::Escape::kToolOutput));
  if (result.outcome == Outcome::kSignaled) {
    log(std::string(kDiskImageTool) + " " + verb + logtext::kToolEndedBySignal +
        std::to_string(result.code));
  } else if (result.code != 0 && result.standardOutput.empty() && result.standardError.empty()) {
    // A tool that fails without a word must still leave a trace; one that says why has left
    // its own.
    log(std::string(kDiskImageTool) + " " + verb + logtext::kToolExitedWithStatus +
        std::to_string(result.code));
  }
  return result.standardOutput;
}

std::optional<platform::FileURL> ViewController::getVolumePath(const std::string& path) {
  std::string volumeName = path;
  std::replace(volumeName.begin(), volumeName.end(), '-', ' ');
  const auto volumes = fileManager_.mountedVolumeURLs(
      {"NSURLVolumeNameKey", "NSURLVolumeIsRemovableKey", "NSURLVolumeIsEncryptedKey"});
  log(logtext::kVolumes);
  if (!volumes) {
    log(logtext::kVolumeIsNotExist + shown(volumeName));
    return std::nullopt;
  }
  for (const auto& volume : *volumes) log(shown(volume.path()));
  const auto attached = [&](const platform::FileURL& volume) {
    return std::find(attachedVolumes_.begin(), attachedVolumes_.end(), volume.path()) !=
           attachedVolumes_.end();
  };
  for (const std::string& wanted : {volumeName, appName}) {
    for (const auto& volume : *volumes) {
      if (attached(volume) && platform::text::containsCanonically(volume.path(), wanted)) {
        return volume;
      }
    }
  }
  log(logtext::kVolumeIsNotExist + shown(volumeName));
  return std::nullopt;
}
