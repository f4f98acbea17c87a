// The update controller: the updater window's content controller, which performs the whole
// update once, as soon as its view has loaded.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/application.h"
#include "platform/file_manager.h"
#include "platform/file_url.h"
#include "platform/item_lock.h"

class ViewController : public platform::ViewControllerBase,
                       public std::enable_shared_from_this<ViewController> {
 public:
  ViewController() = default;

  // Product identity, assigned in viewDidLoad().
  bool isOrbisa = false;
  std::string appName;
  std::string appPath;
  std::string tempAppPath;
  /// The window's indicator; the window owns it.
  std::weak_ptr<platform::ProgressIndicator> progressBar;

  /// Assigns the product identity and schedules the run on the main thread.
  void viewDidLoad() override;
  std::any representedObject() const override;
  void setRepresentedObject(std::any object) override;
  bool connectOutlet(const std::string& name,
                     const std::shared_ptr<platform::ProgressIndicator>& indicator) override;

  /// Polls the running applications until none bears `appName`: true once it has quit, false
  /// when it was still running at every poll.
  bool checkMarluneRunning();
  /// Prints `appPath`, opens it with the launch argument "/bin" and ends the process with -1
  /// when the open has completed and what this run set aside for removal is gone.
  void finishUpdater();
  /// Logs the Download folder, the arguments and the folder's entries; returns the first entry
  /// whose name holds ".dmg", or nothing.
  std::optional<platform::FileURL> getPath();
  /// Mounts the disk image at `path` with the disk image tool and logs what it printed; the
  /// mount points it reported are the volumes this run may install from.
  void attach(const std::string& path);
  /// Among the volumes this run's attach reported, the mounted one whose path holds the volume
  /// name made from `path` ("App-3.0" gives "App 3.0"), else one whose path holds `appName`,
  /// else nothing. Every mounted volume is logged.
  std::optional<platform::FileURL> getVolumePath(const std::string& path);
  /// Unmounts the volume mounted at `path` and logs what the tool printed.
  void detach(const std::string& path);
  /// Replaces the bundle at `appPath` with a copy of the bundle at `path`. The installed one is
  /// set aside at `tempAppPath` first, and moved back when the new one cannot be put in place.
  /// An older version than the installed one is refused before anything changes.
  void copy(const std::string& path);
  /// The install sequence: package, attach, volume, replacement, detach; first of all, what an
  /// interrupted run left is put right. Needs the lock (lockApplication()).
  void install();
  /// Takes the lock that keeps every other run on `appPath` out, waiting while another holds
  /// it. False, with "Failed lock:" and the reason logged, when it cannot be taken: the run
  /// must then change nothing beside `appPath`.
  bool lockApplication();

 private:
  /// The whole run: wait, install, write the log, relaunch.
  void run();
  /// Ends the run: lets go of the lock and ends the process with -1.
  void endRun();
  void advance(double delta);
  /// Runs the disk image tool and logs what it printed, and how it ended when a signal ended
  /// it or it failed without a word. Returns what it printed on its standard output.
  std::string runDiskImageTool(const std::string& verb, const std::string& path);

  // What an interrupted run left.
  /// Puts right what an interrupted run left beside `appPath`, as far as the lock's record
  /// says it was that run's: a set-aside bundle goes back in place when nothing is installed,
  /// or goes when the new version is in place, and hidden leftovers are put aside for
  /// removal. Anything the record does not name is someone else's, and stays. False when the
  /// set-aside bundle could not be put back: the run must then change nothing more.
  bool finishInterruptedRun();
  /// The part of that for a bundle at `tempAppPath`; false as above.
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
  /// Moves the installed bundle to `tempAppPath`; true when this call did.
  bool setAside();
  /// Copies the bundle at `path` into a staging folder of ours beside `appPath`, checks that
  /// it is a whole bundle, no older than the installed one (set aside at `installed`; nothing
  /// when none was installed) and, when that one is signed, that the signature of the copy
  /// meets its requirement; the copy takes the installed one's owner. Flushes it and renames
  /// it into place. Logs "copy complete" or why not. True when the new bundle is in place.
  bool placeNewBundle(const std::string& path, const std::optional<std::string>& installed);
  /// Moves the set-aside bundle back to `appPath`; true when it is back.
  bool rollBack();
  /// Renames the set-aside bundle out of the way for removal after the relaunch.
  void discardSetAside();

  // The lock's record of the items of ours beside `appPath` (the set-aside bundle, the staging
  // folder), each by its identity, which tells a later run what is ours to put back or remove
  // should this run be killed before it does, and tells it from anything a person put at the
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
  /// Writes the record as it now is, or clears it when it names nothing; a failure is logged
  /// as "Failed lock:" and the reason (in the log already written when `written`).
  void saveRecord(bool written = false);

  /// A free hidden name beside `path` for an item of ours: "." + its name + "." + `purpose`,
  /// with a number when that is taken by a leftover that could not be removed.
  std::string freeHiddenName(const std::string& path, const char* purpose) const;
  /// Removes what this run put aside for removal, then saves the record.
  void removeDiscarded();

  /// Every file operation of the run (it holds no state: one for all).
  platform::FileManager fileManager_;
  /// The lock that keeps other runs on `appPath` out, once taken.
  std::optional<platform::ItemLock> lock_;
  /// Mount points that this run's attach reported on its standard output.
  std::vector<std::string> attachedVolumes_;
  /// What the lock's record names: the items of ours beside `appPath`.
  std::vector<OwnItem> own_;
  /// An item of ours renamed out of the way, removed once the relaunch has been requested.
  struct Discarded {
    std::string path;
    std::string identity;
  };
  std::vector<Discarded> discarded_;
  /// Which of them is this run's set-aside bundle, whose failed removal is reported; or empty.
  std::string discardedSetAside_;
};
