// The replacement of the installed application: set-aside, staging, rollback, discard, the
// lock's record of the items of ours, and the recovery of an interrupted run.
#include "updater/replacement.h"

#include <algorithm>
#include <future>
#include <utility>
#include <vector>

#include "log/logger.h"
#include "platform/bundle.h"
#include "platform/code_signature.h"
#include "platform/copied_digests.h"
#include "platform/file_url.h"
#include "platform/text.h"
#include "updater/log_texts.h"

namespace {

/// Purposes of the hidden items of ours beside the installed application.
const char* const kStaging = "updating";
const char* const kRemoving = "removing";
/// What the lock's record calls the items of ours it names, one line each: the purpose, a
/// space and the item's identity ("set-aside 1234:1700000000.000000000").
const char* const kSetAside = "set-aside";
const char* const kStagingFolder = "staging";

void log(const std::string& text) { Logger::shared().add(text); }

/// Where the new bundle is assembled before it is renamed into place, and where the set-aside
/// bundle goes to be deleted: hidden names beside `path` that no user item would have, so
/// that `appPath_` and `tempAppPath_` only ever hold whole bundles.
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

Replacement::Replacement(std::string appPath, std::string tempAppPath, platform::ItemLock* lock)
    : appPath_(std::move(appPath)), tempAppPath_(std::move(tempAppPath)), lock_(lock) {}

bool Replacement::finishInterruptedRun() {
  if (lock_) {
    if (const auto& why = lock_->distrustedRecord(); !why.empty()) {
      log(logtext::kNotTrustingRecord + why + logtext::kRecordLeftAsItIs);
    }
    for (auto& [purpose, identity] : parseRecord(lock_->previousRecord())) {
      own_.push_back({std::move(purpose), std::move(identity)});
    }
    saved_ = recordText();
  }
  const bool recorded = !own_.empty();
  // Hidden items of ours that an interrupted run left go with this run's own. Another item at
  // such a name is someone else's, whatever its name says, and stays.
  const auto folder = platform::FileURL::fromPath(appPath_).deletingLastPathComponent();
  if (const auto names = fileManager_.contentsOfDirectory(folder.path())) {
    for (const auto& name : names.value()) {
      if (!isHiddenNameOf(name, hiddenName(appPath_, kStaging)) &&
          !isHiddenNameOf(name, hiddenName(tempAppPath_, kRemoving))) {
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
  const auto atTemp = fileManager_.itemIdentity(tempAppPath_);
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

bool Replacement::putRightSetAside() {
  if (!fileManager_.fileExists(tempAppPath_)) return true;
  // A move killed where the file system cannot rename without replacing leaves the name it
  // was moving to taken by an empty folder (see FileManager::moveItem); an empty folder holds
  // nothing of anyone's, and only a folder with nothing in it is removed here.
  if (fileManager_.removeItem(tempAppPath_, platform::RemoveMode::kEmptyFolder)) return true;
  // Only the bundle an interrupted run recorded setting aside is that run's; any other is a
  // person's, and stays where it is.
  const auto identity = fileManager_.itemIdentity(tempAppPath_);
  if (!identity || !isOwn(*identity, kSetAside)) return true;
  if (fileManager_.fileExists(appPath_)) {
    (void)fileManager_.removeItem(appPath_, platform::RemoveMode::kEmptyFolder);
  }
  if (!fileManager_.fileExists(appPath_)) {
    // Only an interrupted run leaves appPath_ free with the installed bundle set aside.
    if (auto restored = fileManager_.moveItem(tempAppPath_, appPath_); !restored) {
      log(logtext::kCouldNotRestorePreviousVersion + restored.error().localizedDescription());
      return false;
    }
    log(logtext::kRestoredPreviousVersion + tempAppPath_);
    forgetItem(*identity);
    return true;
  }
  // Both whole: a run killed between placing the new version and discarding the old one
  // leaves that. The old one goes; should it not move, the record keeps it for the next run.
  const std::string removing = freeHiddenName(tempAppPath_, kRemoving);
  if (fileManager_.moveItem(tempAppPath_, removing)) {
    discarded_.push_back({removing, *identity});
    log(logtext::kRemovedPreviousVersion + tempAppPath_);
  }
  return true;
}

void Replacement::replace(const std::string& path, const std::function<void()>& stepDone) {
  // Never an older version, which could bring back what a newer one mended: refused on the
  // volume before anything changes. What counts is the staged copy, checked again, as the
  // volume can change; a version missing or that cannot be read is refused there, after the
  // checks of a whole bundle.
  if (fileManager_.fileExists(appPath_)) {
    if (const auto refused = versionRefusal(path, appPath_, VersionCheck::kOlder)) {
      log(logtext::kFailedVerify + *refused);
      stepDone();
      stepDone();
      stepDone();
      return;
    }
  }
  const bool moved = setAside();
  stepDone();
  const bool placed = placeNewBundle(path, moved ? std::optional(tempAppPath_) : std::nullopt);
  // Whether or not this call set anything aside.
  const bool restored = !placed && rollBack();
  stepDone();
  if (moved) {
    if (placed || restored) {
      discardSetAside();
    } else {
      // The set-aside bundle is the only copy of the installed application left: no later run
      // may take it for one to remove.
      log(logtext::kKeptPreviousVersion + tempAppPath_);
      if (const auto identity = fileManager_.itemIdentity(tempAppPath_)) forgetItem(*identity);
      saveRecord();
    }
  }
  stepDone();
}

std::optional<std::string> Replacement::versionRefusal(const std::string& newBundle,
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

bool Replacement::setAside() {
  if (!fileManager_.fileExists(appPath_)) return false;
  // Something at tempAppPath_ (a bundle someone left there) keeps the move from happening:
  // said as the move would say it, with nothing recorded for it.
  if (auto free = fileManager_.checkMoveDestination(appPath_, tempAppPath_); !free) {
    log(logtext::kFailedMovingTemp + free.error().localizedDescription());
    return false;
  }
  // Recorded before the move, so that a run killed after it tells this bundle for ours; a
  // bundle that could not be recorded stays where it is.
  const auto recorded = recordItem(
      kSetAside, appPath_, "could not record the set-aside of " + platform::text::quoted(appPath_));
  if (!recorded) {
    log(logtext::kFailedMovingTemp + recorded.error().localizedDescription());
    return false;
  }
  if (auto setAside = fileManager_.moveItem(appPath_, tempAppPath_); !setAside) {
    log(logtext::kFailedMovingTemp + setAside.error().localizedDescription());
    forgetItem(recorded.value());
    saveRecord();
    return false;
  }
  log(logtext::kMoveToTemp);
  return true;
}

bool Replacement::placeNewBundle(const std::string& path,
                                 const std::optional<std::string>& installed) {
  // The new bundle is assembled beside appPath_ and renamed into place only once whole, so
  // appPath_ never holds a partial bundle and a failed copy leaves it free for the rollback.
  const std::string staging = freeHiddenName(appPath_, kStaging);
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
  // With the installed bundle still at appPath_ the rename into place cannot succeed: say so
  // before copying anything.
  if (auto free = fileManager_.checkMoveDestination(staging, appPath_); !free) {
    return failed(logtext::kFailedCopy, free.error());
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
    if (!isSigned) return failed(logtext::kFailedVerify, installedVersions(isSigned.error()));
    if (isSigned.value()) {
      auto required = platform::designatedRequirement(*installed);
      if (!required) return failed(logtext::kFailedVerify, installedVersions(required.error()));
      requirement = std::move(required.value());
    }
  }
  // Only a whole bundle is copied, and what is checked is the copy: the volume can change.
  // The staging folder is recorded as ours before anything goes into it, so that a run killed
  // while it copies leaves nothing the next one could not tell from a person's.
  // The new version stays the installed one's owner's, as far as this run may see to that.
  // Files equal to the set-aside version's are made clones of them where the file system can.
  // What the copy hashed of the files it wrote goes to the signature check of the same copy.
  platform::CopiedDigests copied;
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
                                   platform::CopyDestination::kEmptyFolder, installed.value_or(""),
                                   &copied);
  }
  if (placed) placed = platform::checkApplicationBundle(staging);
  if (!placed) return failed(logtext::kFailedCopy, placed.error());
  // On stable storage before it takes the installed bundle's place. The flush mostly waits on
  // the disk and the checks read what the copy left in memory, so they go on meanwhile; either
  // failing keeps the copy out (a failed check is told first, as it is the graver).
  auto flushed = std::async(std::launch::async | std::launch::deferred,
                            [this, &staging] { return fileManager_.synchronizeItem(staging); });
  if (installed) {
    if (const auto older = versionRefusal(staging, *installed, VersionCheck::kWhole)) {
      flushed.wait();
      return refused(logtext::kFailedVerify, *older);
    }
  }
  if (requirement) {
    if (auto verified = platform::verifyCodeSignature(staging, *requirement, &copied); !verified) {
      flushed.wait();
      return failed(logtext::kFailedVerify, verified.error());
    }
  }
  placed = flushed.get();
  if (placed) placed = fileManager_.moveItem(staging, appPath_);
  if (!placed) return failed(logtext::kFailedCopy, placed.error());
  forgetItem(stagingIdentity);  // the installed bundle now, nothing to remove
  log(logtext::kCopyComplete);
  return true;
}

bool Replacement::rollBack() {
  const auto identity = fileManager_.itemIdentity(tempAppPath_);
  if (auto rollback = fileManager_.moveItem(tempAppPath_, appPath_); !rollback) {
    log(logtext::kRollbackFailed + rollback.error().localizedDescription());
    return false;
  }
  log(logtext::kRollbackSucceed);
  // Installed again: nothing of ours at tempAppPath_. The record is rewritten once what this
  // run discards is gone (a record naming the installed bundle names nothing at our names).
  if (identity) forgetItem(*identity);
  return true;
}

void Replacement::discardSetAside() {
  // Renamed out of the way now and removed after the relaunch, so that an interrupted removal
  // never leaves a partial bundle at tempAppPath_; the record names it until it is gone, so
  // that what an interrupted removal leaves is removed by the next run.
  const auto identity = fileManager_.itemIdentity(tempAppPath_);
  const std::string removing = freeHiddenName(tempAppPath_, kRemoving);
  if (auto moved = fileManager_.moveItem(tempAppPath_, removing); !moved) {
    // The rename is the removal of tempAppPath_ as far as anyone can see, and said as one.
    const platform::Error removal(moved.error().code(),
                                  "could not remove " + platform::text::quoted(tempAppPath_));
    log(logtext::kRemoveTempFailed + removal.localizedDescription());
    return;
  }
  if (!identity) return;  // cannot be: the bundle was there a moment ago
  discarded_.push_back({removing, *identity});
  discardedSetAside_ = removing;
}

platform::Result<std::string> Replacement::recordItem(const char* purpose, const std::string& path,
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

bool Replacement::isOwn(const std::string& identity, const char* purpose) const {
  return std::any_of(own_.begin(), own_.end(), [&](const OwnItem& item) {
    return item.identity == identity && (!purpose || item.purpose == purpose);
  });
}

void Replacement::forgetItem(const std::string& identity) {
  std::erase_if(own_, [&](const OwnItem& item) { return item.identity == identity; });
}

std::string Replacement::recordText() const {
  std::string text;
  for (const auto& item : own_) text += item.purpose + " " + item.identity + "\n";
  return text;
}

void Replacement::saveRecord(bool written) {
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
  const std::string line = logtext::kFailedLock + saved.error().localizedDescription();
  if (written) {
    Logger::shared().addToWrittenLog(line);
  } else {
    log(line);
  }
}

std::string Replacement::freeHiddenName(const std::string& path, const char* purpose) const {
  // A leftover that could not be removed takes its name, never this run's place.
  const std::string base = hiddenName(path, purpose);
  std::string candidate = base;
  for (int n = 1; n < 1000 && fileManager_.fileExists(candidate); ++n) {
    candidate = base + "-" + std::to_string(n);
  }
  return candidate;
}

void Replacement::removeDiscarded() {
  for (const auto& item : discarded_) {
    // What cannot go now is a leftover for the next run, which the record still names, never
    // a block to it; only the failed removal of this run's set-aside bundle is news, and goes
    // in the log already written. Only the item recorded goes, whatever took its name since.
    auto removed =
        fileManager_.removeItem(item.path, platform::RemoveMode::kOwnItemOpenedUp, item.identity);
    if (removed) {
      forgetItem(item.identity);
    } else if (item.path == discardedSetAside_) {
      Logger::shared().addToWrittenLog(logtext::kRemoveTempFailed +
                                       removed.error().localizedDescription());
    }
  }
  discarded_.clear();
  discardedSetAside_.clear();
  saveRecord(true);
}
