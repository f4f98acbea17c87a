// The update controller and its operations.
#include "updater/view_controller.h"

#include <algorithm>
#include <vector>

#include "log/logger.h"
#include "platform/child_process.h"
#include "platform/file_manager.h"
#include "platform/process_info.h"
#include "platform/text.h"
#include "platform/workspace.h"

namespace {

constexpr int kPollLimit = 10;
constexpr double kPollInterval = 1.0;
constexpr int kExitStatus = -1;
const char* const kDiskImageTool = "/usr/bin/hdiutil";
const char* const kRelaunchArgument = "/bin";

void log(const std::string& text) { Logger::shared().add(text); }

/// Where the new bundle is assembled before it is renamed into place, and where the set-aside
/// bundle goes to be deleted: hidden names beside `path` that no user item would have, so
/// that `appPath` and `tempAppPath` only ever hold whole bundles.
std::string stagingPathFor(const std::string& path, const char* purpose) {
  const auto url = platform::FileURL::fromPath(path);
  return url.deletingLastPathComponent()
      .appending("." + url.lastPathComponent() + "." + purpose)
      .path();
}

/// Removes what an interrupted earlier run left at `path`.
platform::Result<> removeLeftover(const platform::FileManager& fileManager,
                                  const std::string& path) {
  if (!fileManager.fileExists(path)) return {};
  return fileManager.removeItem(path);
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
  if (!checkMarluneRunning()) {
    Logger::shared().writeLog();
    platform::endProcess(kExitStatus);
    return;
  }
  install();
  Logger::shared().writeLog();
  finishUpdater();
}

void ViewController::advance(double delta) {
  if (auto indicator = progressBar.lock()) indicator->incrementBy(delta);
}

void ViewController::install() {
  restoreSetAside();
  const auto pkg = getPath();
  advance(10);
  if (!pkg) {
    log("getUpdateFile failed");
    return;
  }
  attach(pkg->path());
  advance(10);
  const std::string name = pkg->deletingPathExtension().lastPathComponent();
  const auto vol = getVolumePath(name);
  if (!vol) {
    log("fail to get volume path");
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
    const auto apps = workspace.runningApplications();
    const bool running = std::any_of(apps.begin(), apps.end(), [&](const auto& app) {
      return app.localizedName && platform::text::canonicallyEqual(*app.localizedName, appName);
    });
    if (!running) {
      log(appName + " is terminated");
      return true;
    }
    log(appName + " is running");
    platform::sleepForTimeInterval(kPollInterval);
  }
  return false;
}

void ViewController::finishUpdater() {
  const auto url = platform::FileURL::fromPath(appPath);
  platform::writeStandardOutputLine(url.path());
  platform::OpenConfiguration configuration;
  configuration.arguments = {kRelaunchArgument};
  // Whatever the outcome, the run is over: the log was written before.
  platform::Workspace().openApplication(
      url, configuration, [](auto, auto) { platform::endProcess(kExitStatus); });
}

std::optional<platform::FileURL> ViewController::getPath() {
  const platform::FileManager fileManager;
  const auto download = platform::FileURL::fromPath(platform::mainBundlePath())
                            .deletingLastPathComponent()
                            .appending("Download");
  log("path:" + download.path());
  for (const auto& argument : platform::processArguments()) log(argument);
  const auto entries = fileManager.contentsOfDirectory(download.path());
  if (!entries) {
    log("getPath fail: " + entries.error().description());
    return std::nullopt;
  }
  for (const auto& entry : entries.value()) log(entry);
  for (const auto& entry : entries.value()) {
    if (platform::text::containsCanonically(entry, ".dmg")) return download.appending(entry);
  }
  return std::nullopt;
}

void ViewController::restoreSetAside() {
  // Only an interrupted run leaves appPath free with the installed bundle set aside.
  const platform::FileManager fileManager;
  if (fileManager.fileExists(appPath) || !fileManager.fileExists(tempAppPath)) return;
  if (auto restored = fileManager.moveItem(tempAppPath, appPath); restored) {
    log("restored the previous version from " + tempAppPath);
  } else {
    log("could not restore the previous version:" + restored.error().localizedDescription());
  }
}

void ViewController::attach(const std::string& path) { runDiskImageTool("attach", path); }

void ViewController::detach(const std::string& path) { runDiskImageTool("detach", path); }

void ViewController::runDiskImageTool(const std::string& verb, const std::string& path) {
  const auto result = platform::runChildProcess(kDiskImageTool, {verb, path});
  using Outcome = platform::ChildProcessResult::Outcome;
  if (result.outcome == Outcome::kCouldNotStart) {
    log(std::string(kDiskImageTool) + " " + verb + " could not be started: " +
        result.startError->localizedDescription());
    return;
  }
  log(result.standardOutput);
  log(result.standardError);
  if (result.outcome == Outcome::kSignaled) {
    log(std::string(kDiskImageTool) + " " + verb + " was ended by signal " +
        std::to_string(result.code));
  } else if (result.code != 0) {
    // A tool that fails without a word must still leave a trace.
    log(std::string(kDiskImageTool) + " " + verb + " exited with status " +
        std::to_string(result.code));
  }
}

std::optional<platform::FileURL> ViewController::getVolumePath(const std::string& path) {
  std::string volumeName = path;
  std::replace(volumeName.begin(), volumeName.end(), '-', ' ');
  const platform::FileManager fileManager;
  const auto volumes = fileManager.mountedVolumeURLs(
      {"NSURLVolumeNameKey", "NSURLVolumeIsRemovableKey", "NSURLVolumeIsEncryptedKey"});
  log("volumes : ");
  if (!volumes) {
    log("volume is not exist:" + volumeName);
    return std::nullopt;
  }
  for (const auto& volume : *volumes) log(volume.path());
  for (const std::string& wanted : {volumeName, appName}) {
    for (const auto& volume : *volumes) {
      if (platform::text::containsCanonically(volume.path(), wanted)) return volume;
    }
  }
  log("volume is not exist:" + volumeName);
  return std::nullopt;
}

void ViewController::copy(const std::string& path) {
  const platform::FileManager fileManager;
  bool moved = false;

  if (fileManager.fileExists(appPath)) {
    if (auto setAside = fileManager.moveItem(appPath, tempAppPath); setAside) {
      log("move to temp");
      moved = true;
    } else {
      log("Failed moving temp:" + setAside.error().localizedDescription());
    }
  }
  advance(20);

  // The new bundle is assembled beside appPath and renamed into place only once whole, so
  // appPath never holds a partial bundle and a failed copy leaves it free for the rollback.
  const std::string staging = stagingPathFor(appPath, "updating");
  const std::string removing = stagingPathFor(tempAppPath, "removing");
  auto placed = removeLeftover(fileManager, staging);
  if (placed) placed = removeLeftover(fileManager, removing);
  if (placed) {
    placed = fileManager.copyItem(path, staging);
    if (placed) placed = fileManager.moveItem(staging, appPath);
    if (!placed && fileManager.fileExists(staging)) (void)fileManager.removeItem(staging);
  }
  bool restored = false;
  if (placed) {
    log("copy complete");
  } else {
    log("Failed copy:" + placed.error().localizedDescription());
    if (auto rollback = fileManager.moveItem(tempAppPath, appPath); rollback) {
      log("rollback succeed");
      restored = true;
    } else {
      log("rollback failed:" + rollback.error().localizedDescription());
    }
  }
  advance(20);

  if (moved) {
    if (!placed && !restored) {
      // The set-aside bundle is the only copy of the installed application left.
      log("kept the previous version at " + tempAppPath);
    } else {
      // Renamed out of the way first, so that an interrupted removal never leaves a partial
      // bundle at tempAppPath; what it leaves is removed by the next run.
      auto removed = fileManager.moveItem(tempAppPath, removing);
      if (removed) removed = fileManager.removeItem(removing);
      if (!removed) log("remove temp Failed:" + removed.error().localizedDescription());
    }
  }
  advance(20);
}
