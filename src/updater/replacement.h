// The replacement of the installed application by a new version: the set-aside of the
// installed bundle, the staged copy and its checks, the rollback, the discard of the old
// bundle, the lock's record of the items of ours, and the recovery of what an interrupted run
// left. Given the product identity (the installed path and the set-aside path) and the lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file_manager.h"
#include "platform/item_lock.h"

class Replacement {
 public:
  /// For the application installed at `appPath`, set aside at `tempAppPath` while it is
  /// replaced; `lock` is the one the run holds on `appPath`, or null when it holds none (then
  /// nothing is set aside: a set-aside needs the record).
  Replacement(std::string appPath, std::string tempAppPath, platform::ItemLock* lock);

  /// Puts right what an interrupted run left beside the installed path, as far as the lock's
  /// record says it was that run's: a set-aside bundle goes back in place when nothing is
  /// installed, or goes when the new version is in place, and hidden leftovers are put aside
  /// for removal. Anything the record does not name is someone else's, and stays. False when
  /// the set-aside bundle could not be put back: the run must then change nothing more.
  bool finishInterruptedRun();

  /// Replaces the installed bundle with a copy of the bundle at `newBundle`: an older version
  /// is refused before anything changes; else the installed one is set aside first, and moved
  /// back when the new one cannot be put in place. `stepDone` is called after each of its
  /// three steps (set-aside, placing, clean-up), whatever their outcome.
  void replace(const std::string& newBundle, const std::function<void()>& stepDone);

  /// Removes what this run put aside for removal, then saves the record.
  void removeDiscarded();

 private:
  /// The part of that for a bundle at the set-aside path; false as above.
  bool putRightSetAside();

  // The steps of the replacement.
  /// How much versionRefusal() refuses.
  enum class VersionCheck {
    kOlder,  ///< only a version that is certainly older: the rest is left to the copy's check
    kWhole,  ///< also no version where the installed one has one, and one that cannot be read
  };
  /// Why the bundle at `newBundle` may not replace the installed one at `installed`, as far as
  /// `check` goes: it is older, it has no version where the installed one has, or a version
  /// cannot be read. Nothing when it may (the installed one has no version to compare).
  std::optional<std::string> versionRefusal(const std::string& newBundle,
                                            const std::string& installed, VersionCheck check) const;
  /// Moves the installed bundle to the set-aside path; true when this call did.
  bool setAside();
  /// Copies the bundle at `path` into a staging folder of ours beside the installed path, checks
  /// that it is a whole bundle, no older than the installed one (set aside at `installed`; nothing
  /// when none was installed) and, when that one is signed, that the signature of the copy
  /// meets its requirement; the copy takes the installed one's owner. Flushes it and renames
  /// it into place. Logs "copy complete" or why not. True when the new bundle is in place.
  bool placeNewBundle(const std::string& path, const std::optional<std::string>& installed);
  /// Moves the set-aside bundle back to the installed path; true when it is back.
  bool rollBack();
  /// Renames the set-aside bundle out of the way for removal after the relaunch.
  void discardSetAside();

  // The lock's record of the items of ours beside the installed path (the set-aside bundle, the
  // staging folder), each by its identity, which tells a later run what is ours to put back or
  // remove should this run be killed before it does, and tells it from anything a person put at the
  // same names.
  /// An item of ours that the record names.
  struct OwnItem {
    std::string purpose;   ///< what it is for: kSetAside or kStaging
    std::string identity;  ///< FileManager::itemIdentity() of it
  };
  /// Adds the item at `path` to the record as one of ours for `purpose`, on the disk before
  /// this returns; its identity, or why it could not be recorded (`what` names the item).
  platform::Result<std::string> recordItem(const char* purpose, const std::string& path,
                                           const std::string& what);
  /// Whether the record names the item of `identity` (for `purpose`, unless that is null).
  bool isOwn(const std::string& identity, const char* purpose = nullptr) const;
  /// Drops the item of `identity` from the record (on the disk at the next saveRecord()).
  void forgetItem(const std::string& identity);
  /// The record's text: a line for each item, its purpose, a space and its identity.
  std::string recordText() const;
  /// Writes the record as it now is, or clears it when it names nothing; a failure is logged
  /// as "Failed lock:" and the reason (in the log already written when `written`).
  void saveRecord(bool written = false);

  /// A free hidden name beside `path` for an item of ours: "." + its name + "." + `purpose`,
  /// with a number when that is taken by a leftover that could not be removed.
  std::string freeHiddenName(const std::string& path, const char* purpose) const;

  const std::string appPath_;
  const std::string tempAppPath_;
  platform::ItemLock* const lock_;
  /// Every file operation (it holds no state: one for all).
  platform::FileManager fileManager_;
  /// What the lock's record names: the items of ours beside `appPath`.
  std::vector<OwnItem> own_;
  /// The record's text (recordText()) as it stands on the disk; empty when there is none.
  std::string saved_;
  /// An item of ours renamed out of the way, removed once the relaunch has been requested.
  struct Discarded {
    std::string path;
    std::string identity;
  };
  std::vector<Discarded> discarded_;
  /// Which of them is this run's set-aside bundle, whose failed removal is reported; or empty.
  std::string discardedSetAside_;
};
