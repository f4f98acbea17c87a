// The update controller and its operations.
#include "updater/view_controller.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "log/logger.h"
#include "platform/bundle.h"
#include "platform/child_process.h"
#include "platform/code_signature.h"
#include "platform/file_manager.h"
#include "platform/process_info.h"
#include "platform/text.h"
#include "platform/workspace.h"

namespace {

constexpr int kPollLimit = 10;
constexpr double kPollInterval = 1.0;
constexpr int kExitStatus = -1;
const char* const kDiskImageTool = "/usr/bin/hdiutil";
/// A tool still running after this long is not going to end by itself.
constexpr std::chrono::minutes kToolTimeLimit{10};
const char* const kRelaunchArgument = "/bin";
/// Purposes of the hidden items of ours beside the installed application.
const char* const kStaging = "updating";
const char* const kRemoving = "removing";
/// What the lock's record calls the items of ours it names, one line each: the purpose, a
/// space and the item's identity ("set-aside 1234:1700000000.000000000").
const char* const kSetAside = "set-aside";
const char* const kStagingFolder = "staging";

void log(const std::string& text) { Logger::shared().add(text); }

/// A name or path from outside the updater as the log shows it: on one line, with nothing in
/// it that could fake a line or drive a terminal.
std::string shown(const std::string& name) {
  return platform::text::escaped(name, platform::text::Escape::kName);
}

/// Where the new bundle is assembled before it is renamed into place, and where the set-aside
/// bundle goes to be deleted: hidden names beside `path` that no user item would have, so
/// that `appPath` and `tempAppPath` only ever hold whole bundles.
std::string hiddenName(const std::string& path, const char* purpose) {
  const auto url = platform::FileURL::fromPath(path);
  return url.deletingLastPathComponent()
      .appending("." + url.lastPathComponent() + "." + purpose)
      .path();
}

/// The items of ours that the lock's record `text` names, each as its purpose and identity;
/// lines it does not know are left out.
std::vector<std::pair<std::string, std::string>> parseRecord(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> items;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t space = line.find(' ');
    if (space == std::string::npos || space + 1 == line.size()) continue;
    const std::string purpose = line.substr(0, space);
    if (purpose != kSetAside && purpose != kStagingFolder) continue;
    items.emplace_back(purpose, line.substr(space + 1));
  }
  return items;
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

/// Whether `name` is the last component of `hidden` itself, or of it with a number.
bool isHiddenNameOf(const std::string& name, const std::string& hidden) {
  const std::string base = platform::FileURL::fromPath(hidden).lastPathComponent();
  if (name == base) return true;
  if (name.size() <= base.size() + 1 || name.compare(0, base.size() + 1, base + "-") != 0) {
    return false;
  }
  return std::all_of(name.begin() + static_cast<long>(base.size()) + 1, name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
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
    log("Failed lock:" + lock.error().localizedDescription());
    return false;
  }
  lock_ = std::move(lock.value());
  return true;
}

void ViewController::endRun() {
  if (lock_) lock_->release();
  platform::endProcess(kExitStatus);
}

void ViewController::advance(double delta) {
  if (auto indicator = progressBar.lock()) indicator->incrementBy(delta);
}

void ViewController::install() {
  // A set-aside bundle that an interrupted run left and that cannot go back is the installed
  // application: nothing may change beside it until it is back.
  if (!finishInterruptedRun()) return;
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
    std::vector<int> instances;
    for (const auto& app : workspace.runningApplications()) {
      if (app.localizedName && platform::text::canonicallyEqual(*app.localizedName, appName)) {
        instances.push_back(app.processIdentifier);
      }
    }
    if (instances.empty()) {
      log(appName + " is terminated");
      return true;
    }
    log(appName + " is running");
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
        if (error) Logger::shared().addToWrittenLog("open failed:" + error->localizedDescription());
        platform::dispatchOnMainThread([self] { self->endRun(); });
      });
  // The application is on its way; what this run put out of the way goes while it starts, and
  // the process ends only after that.
  removeDiscarded();
}

std::optional<platform::FileURL> ViewController::getPath() {
  const auto download = platform::FileURL::fromPath(platform::mainBundlePath())
                            .deletingLastPathComponent()
                            .appending("Download");
  log("path:" + shown(download.path()));
  for (const auto& argument : platform::processArguments()) log(shown(argument));
  const auto entries = fileManager_.contentsOfDirectory(download.path());
  if (!entries) {
    log("getPath fail: " + entries.error().description());
    return std::nullopt;
  }
  for (const auto& entry : entries.value()) log(shown(entry));
  for (const auto& entry : entries.value()) {
    if (platform::text::containsCanonically(entry, ".dmg")) return download.appending(entry);
  }
  return std::nullopt;
}

bool ViewController::finishInterruptedRun() {
  if (lock_) {
    if (const auto& why = lock_->distrustedRecord(); !why.empty()) {
      log("not trusting the lock's record " + why + ": what it names is left as it is");
    }
    for (auto& [purpose, identity] : parseRecord(lock_->previousRecord())) {
      own_.push_back({std::move(purpose), std::move(identity)});
    }
    saved_ = recordText();
  }
  const bool recorded = !own_.empty();
  // Hidden items of ours that an interrupted run left go with this run's own. Another item at
  // such a name is someone else's, whatever its name says, and stays.
  const auto folder = platform::FileURL::fromPath(appPath).deletingLastPathComponent();
  if (const auto names = fileManager_.contentsOfDirectory(folder.path())) {
    for (const auto& name : names.value()) {
      if (!isHiddenNameOf(name, hiddenName(appPath, kStaging)) &&
          !isHiddenNameOf(name, hiddenName(tempAppPath, kRemoving))) {
        continue;
      }
      const std::string path = folder.appending(name).path();
      // A run killed between making its staging folder and recording it leaves it empty; an
      // empty folder holds nothing of anyone's.
      if (fileManager_.removeItem(path, platform::RemoveMode::kEmptyFolder)) continue;
      if (const auto identity = fileManager_.itemIdentity(path); identity && isOwn(*identity)) {
        discarded_.push_back({path, *identity});
      }
    }
  }
  const bool putRight = putRightSetAside();
  // From now on the record names only what is still ours to remove or put back.
  const auto atTemp = fileManager_.itemIdentity(tempAppPath);
  std::erase_if(own_, [&](const OwnItem& item) {
    const bool discarded = std::any_of(discarded_.begin(), discarded_.end(),
                                       [&](const auto& d) { return d.identity == item.identity; });
    return !discarded && atTemp != item.identity;
  });
  if (recorded) saveRecord();
  // Nothing at all changes beside a set-aside bundle that could not go back; what the record
  // names stays for the next run.
  if (!putRight) discarded_.clear();
  return putRight;
}

bool ViewController::putRightSetAside() {
  if (!fileManager_.fileExists(tempAppPath)) return true;
  // A move killed where the file system cannot rename without replacing leaves the name it
  // was moving to taken by an empty folder (see FileManager::moveItem); an empty folder holds
  // nothing of anyone's, and only a folder with nothing in it is removed here.
  if (fileManager_.removeItem(tempAppPath, platform::RemoveMode::kEmptyFolder)) return true;
  // Only the bundle an interrupted run recorded setting aside is that run's; any other is a
  // person's, and stays where it is.
  const auto identity = fileManager_.itemIdentity(tempAppPath);
  if (!identity || !isOwn(*identity, kSetAside)) return true;
  if (fileManager_.fileExists(appPath)) {
    (void)fileManager_.removeItem(appPath, platform::RemoveMode::kEmptyFolder);
  }
  if (!fileManager_.fileExists(appPath)) {
    // Only an interrupted run leaves appPath free with the installed bundle set aside.
    if (auto restored = fileManager_.moveItem(tempAppPath, appPath); !restored) {
      log("could not restore the previous version:" + restored.error().localizedDescription());
      return false;
    }
    log("restored the previous version from " + tempAppPath);
    forgetItem(*identity);
    return true;
  }
  // Both whole: a run killed between placing the new version and discarding the old one
  // leaves that. The old one goes; should it not move, the record keeps it for the next run.
  const std::string removing = freeHiddenName(tempAppPath, kRemoving);
  if (fileManager_.moveItem(tempAppPath, removing)) {
    discarded_.push_back({removing, *identity});
    log("removed the previous version left at " + tempAppPath);
  }
  return true;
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
    log(std::string(kDiskImageTool) + " " + verb +
        " could not be started: " + result.startError->localizedDescription());
    return {};
  }
  // The tool's own line feeds stay; anything else that could drive a terminal is escaped.
  log(platform::text::escaped(result.standardOutput, platform::text::Escape::kToolOutput));
  log(platform::text::escaped(result.standardError, platform::text::Escape::kToolOutput));
  if (result.outcome == Outcome::kSignaled) {
    log(std::string(kDiskImageTool) + " " + verb + " was ended by signal " +
        std::to_string(result.code));
  } else if (result.code != 0 && result.standardOutput.empty() && result.standardError.empty()) {
    // A tool that fails without a word must still leave a trace; one that says why has left
    // its own.
    log(std::string(kDiskImageTool) + " " + verb + " exited with status " +
        std::to_string(result.code));
  }
  return result.standardOutput;
}

std::optional<platform::FileURL> ViewController::getVolumePath(const std::string& path) {
  std::string volumeName = path;
  std::replace(volumeName.begin(), volumeName.end(), '-', ' ');
  const auto volumes = fileManager_.mountedVolumeURLs(
      {"NSURLVolumeNameKey", "NSURLVolumeIsRemovableKey", "NSURLVolumeIsEncryptedKey"});
  log("volumes : ");
  if (!volumes) {
    log("volume is not exist:" + shown(volumeName));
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
  log("volume is not exist:" + shown(volumeName));
  return std::nullopt;
}

void ViewController::copy(const std::string& path) {
  // Never an older version, which could bring back what a newer one mended: refused on the
  // volume before anything changes. What counts is the staged copy, checked again, as the
  // volume can change; a version missing or that cannot be read is refused there, after the
  // checks of a whole bundle.
  if (fileManager_.fileExists(appPath)) {
    if (const auto refused = versionRefusal(path, appPath, VersionCheck::kOlder)) {
      log("Failed verify:" + *refused);
      advance(20);
      advance(20);
      advance(20);
      return;
    }
  }
  const bool moved = setAside();
  advance(20);
  const bool placed = placeNewBundle(path, moved ? std::optional(tempAppPath) : std::nullopt);
  // Whether or not this call set anything aside.
  const bool restored = !placed && rollBack();
  advance(20);
  if (moved) {
    if (placed || restored) {
      discardSetAside();
    } else {
      // The set-aside bundle is the only copy of the installed application left: no later run
      // may take it for one to remove.
      log("kept the previous version at " + tempAppPath);
      if (const auto identity = fileManager_.itemIdentity(tempAppPath)) forgetItem(*identity);
      saveRecord();
    }
  }
  advance(20);
}

std::optional<std::string> ViewController::versionRefusal(const std::string& newBundle,
                                                          const std::string& installed,
                                                          VersionCheck check) const {
  using platform::LinkAtPath;
  const bool refuses = check == VersionCheck::kWhole;
  const auto installedVersion = platform::bundleVersion(installed, LinkAtPath::kReadThrough);
  if (!installedVersion) {
    if (!refuses) return std::nullopt;
    return installedVersion.error().localizedDescription();
  }
  if (!installedVersion.value()) return std::nullopt;  // nothing to compare with
  const std::string& was = *installedVersion.value();
  const auto newVersion = platform::bundleVersion(newBundle, LinkAtPath::kRefuse);
  if (!newVersion) {
    if (!refuses) return std::nullopt;
    return newVersion.error().localizedDescription();
  }
  if (!newVersion.value()) {
    if (!refuses) return std::nullopt;
    return "the new version has no CFBundleVersion (the installed version's is " +
           platform::text::quoted(was) + ")";
  }
  const std::string& is = *newVersion.value();
  if (platform::text::compareNumerically(is, was) < 0) {
    return "the new version's CFBundleVersion " + platform::text::quoted(is) +
           " is older than the installed version's " + platform::text::quoted(was);
  }
  return std::nullopt;
}

bool ViewController::setAside() {
  if (!fileManager_.fileExists(appPath)) return false;
  // Something at tempAppPath (a bundle someone left there) keeps the move from happening:
  // said as the move would say it, with nothing recorded for it.
  if (auto free = fileManager_.checkMoveDestination(appPath, tempAppPath); !free) {
    log("Failed moving temp:" + free.error().localizedDescription());
    return false;
  }
  // Recorded before the move, so that a run killed after it tells this bundle for ours; a
  // bundle that could not be recorded stays where it is.
  const auto recorded = recordItem(
      kSetAside, appPath, "could not record the set-aside of " + platform::text::quoted(appPath));
  if (!recorded) {
    log("Failed moving temp:" + recorded.error().localizedDescription());
    return false;
  }
  if (auto setAside = fileManager_.moveItem(appPath, tempAppPath); !setAside) {
    log("Failed moving temp:" + setAside.error().localizedDescription());
    forgetItem(recorded.value());
    saveRecord();
    return false;
  }
  log("move to temp");
  return true;
}

bool ViewController::placeNewBundle(const std::string& path,
                                    const std::optional<std::string>& installed) {
  // The new bundle is assembled beside appPath and renamed into place only once whole, so
  // appPath never holds a partial bundle and a failed copy leaves it free for the rollback.
  const std::string staging = freeHiddenName(appPath, kStaging);
  std::string stagingIdentity;  // once the staging folder is ours and recorded
  const auto refused = [&](const char* prefix, const std::string& why) {
    // Only what this run made goes; whatever else took the name stays.
    if (!stagingIdentity.empty()) discarded_.push_back({staging, stagingIdentity});
    log(prefix + why);
    return false;
  };
  const auto failed = [&](const char* prefix, const platform::Error& error) {
    return refused(prefix, error.localizedDescription());
  };
  // With the installed bundle still at appPath the rename into place cannot succeed: say so
  // before copying anything.
  if (auto free = fileManager_.checkMoveDestination(staging, appPath); !free) {
    return failed("Failed copy:", free.error());
  }
  // A signed installed version takes only a new one from the same signer, with the same
  // identifier; an unsigned one takes any. Unsigned means certainly no signature: one that
  // cannot be looked at, read or trusted refuses the update. A link is read through.
  std::optional<platform::CodeRequirement> requirement;
  if (installed) {
    const auto installedVersions = [](const platform::Error& e) {
      return platform::Error(e.code(), "the installed version's " + e.what());
    };
    const auto isSigned = platform::hasCodeSignature(*installed);
    if (!isSigned) return failed("Failed verify:", installedVersions(isSigned.error()));
    if (isSigned.value()) {
      auto required = platform::designatedRequirement(*installed);
      if (!required) return failed("Failed verify:", installedVersions(required.error()));
      requirement = std::move(required.value());
    }
  }
  // Only a whole bundle is copied, and what is checked is the copy: the volume can change.
  // The staging folder is recorded as ours before anything goes into it, so that a run killed
  // while it copies leaves nothing the next one could not tell from a person's.
  // The new version stays the installed one's owner's, as far as this run may see to that.
  auto placed = platform::checkApplicationBundle(path);
  if (placed) placed = fileManager_.createDirectory(staging);
  if (placed) {
    auto recorded =
        recordItem(kStagingFolder, staging,
                   "could not record the staging folder " + platform::text::quoted(staging));
    if (recorded) {
      stagingIdentity = std::move(recorded.value());
    } else {
      (void)fileManager_.removeItem(staging, platform::RemoveMode::kEmptyFolder);
      placed = recorded.error();
    }
  }
  if (placed) {
    placed = fileManager_.copyItem(path, staging, installed.value_or(""),
                                   platform::CopyDestination::kEmptyFolder, installed.value_or(""));
  }
  if (placed) placed = platform::checkApplicationBundle(staging);
  if (!placed) return failed("Failed copy:", placed.error());
  if (installed) {
    if (const auto older = versionRefusal(staging, *installed, VersionCheck::kWhole)) {
      return refused("Failed verify:", *older);
    }
  }
  if (requirement) {
    if (auto verified = platform::verifyCodeSignature(staging, *requirement); !verified) {
      return failed("Failed verify:", verified.error());
    }
  }
  // On stable storage before it takes the installed bundle's place.
  placed = fileManager_.synchronizeItem(staging);
  if (placed) placed = fileManager_.moveItem(staging, appPath);
  if (!placed) return failed("Failed copy:", placed.error());
  forgetItem(stagingIdentity);  // the installed bundle now, nothing to remove
  log("copy complete");
  return true;
}

bool ViewController::rollBack() {
  const auto identity = fileManager_.itemIdentity(tempAppPath);
  if (auto rollback = fileManager_.moveItem(tempAppPath, appPath); !rollback) {
    log("rollback failed:" + rollback.error().localizedDescription());
    return false;
  }
  log("rollback succeed");
  // Installed again: nothing of ours at tempAppPath. The record is rewritten once what this
  // run discards is gone (a record naming the installed bundle names nothing at our names).
  if (identity) forgetItem(*identity);
  return true;
}

void ViewController::discardSetAside() {
  // Renamed out of the way now and removed after the relaunch, so that an interrupted removal
  // never leaves a partial bundle at tempAppPath; the record names it until it is gone, so
  // that what an interrupted removal leaves is removed by the next run.
  const auto identity = fileManager_.itemIdentity(tempAppPath);
  const std::string removing = freeHiddenName(tempAppPath, kRemoving);
  if (auto moved = fileManager_.moveItem(tempAppPath, removing); !moved) {
    // The rename is the removal of tempAppPath as far as anyone can see, and said as one.
    const platform::Error removal(moved.error().code(),
                                  "could not remove " + platform::text::quoted(tempAppPath));
    log("remove temp Failed:" + removal.localizedDescription());
    return;
  }
  if (!identity) return;  // cannot be: the bundle was there a moment ago
  discarded_.push_back({removing, *identity});
  discardedSetAside_ = removing;
}

platform::Result<std::string> ViewController::recordItem(const char* purpose,
                                                         const std::string& path,
                                                         const std::string& what) {
  if (!lock_) return platform::Error(std::make_error_code(std::errc::no_lock_available), what);
  auto identity = fileManager_.itemIdentity(path);
  if (!identity) {
    return platform::Error(std::make_error_code(std::errc::no_such_file_or_directory), what);
  }
  own_.push_back({purpose, *identity});
  if (auto recorded = lock_->setRecord(recordText()); !recorded) {
    own_.pop_back();
    return recorded.error();
  }
  saved_ = recordText();
  return std::move(*identity);
}

bool ViewController::isOwn(const std::string& identity, const char* purpose) const {
  return std::any_of(own_.begin(), own_.end(), [&](const OwnItem& item) {
    return item.identity == identity && (!purpose || item.purpose == purpose);
  });
}

void ViewController::forgetItem(const std::string& identity) {
  std::erase_if(own_, [&](const OwnItem& item) { return item.identity == identity; });
}

std::string ViewController::recordText() const {
  std::string text;
  for (const auto& item : own_) text += item.purpose + " " + item.identity + "\n";
  return text;
}

void ViewController::saveRecord(bool written) {
  if (!lock_) return;
  const std::string text = recordText();
  if (text == saved_) return;  // it says that already
  const auto saved = text.empty() ? lock_->clearRecord() : lock_->setRecord(text);
  if (saved) {
    saved_ = text;
    return;
  }
  // A record that could not be cleared no longer counts once the lock is let go; one that
  // could not be rewritten still names what it named, each item ours or gone.
  const std::string line = "Failed lock:" + saved.error().localizedDescription();
  if (written) {
    Logger::shared().addToWrittenLog(line);
  } else {
    log(line);
  }
}

std::string ViewController::freeHiddenName(const std::string& path, const char* purpose) const {
  // A leftover that could not be removed takes its name, never this run's place.
  const std::string base = hiddenName(path, purpose);
  std::string candidate = base;
  for (int n = 1; n < 1000 && fileManager_.fileExists(candidate); ++n) {
    candidate = base + "-" + std::to_string(n);
  }
  return candidate;
}

void ViewController::removeDiscarded() {
  for (const auto& item : discarded_) {
    // What cannot go now is a leftover for the next run, which the record still names, never
    // a block to it; only the failed removal of this run's set-aside bundle is news, and goes
    // in the log already written. Only the item recorded goes, whatever took its name since.
    auto removed =
        fileManager_.removeItem(item.path, platform::RemoveMode::kOwnItemOpenedUp, item.identity);
    if (removed) {
      forgetItem(item.identity);
    } else if (item.path == discardedSetAside_) {
      Logger::shared().addToWrittenLog("remove temp Failed:" +
                                       removed.error().localizedDescription());
    }
  }
  discarded_.clear();
  discardedSetAside_.clear();
  saveRecord(true);
}
