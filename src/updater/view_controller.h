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
  /// Mounts the disk image at `path` with the disk image tool and logs what it printed.
  void attach(const std::string& path);
  /// The mounted volume whose path holds the volume name made from `path` ("App-3.0" gives
  /// "App 3.0"), else one whose path holds `appName`, else nothing.
  std::optional<platform::FileURL> getVolumePath(const std::string& path);
  /// Unmounts the volume mounted at `path` and logs what the tool printed.
  void detach(const std::string& path);
  /// Replaces the bundle at `appPath` with a copy of the bundle at `path`. The installed one is
  /// set aside at `tempAppPath` first, and moved back when the new one cannot be put in place.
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
  /// it or it failed without a word.
  void runDiskImageTool(const std::string& verb, const std::string& path);

  // What an interrupted run left.
  /// Puts right what an interrupted run left beside `appPath`: a set-aside bundle goes back
  /// in place when nothing is installed, one of ours goes when the new version is in place,
  /// and our hidden leftovers are put aside for removal.
  void finishInterruptedRun();
  /// The part of that for a bundle at `tempAppPath`. False when what the interrupted run
  /// recorded is still needed: the bundle it names could not be put out of the way.
  bool putRightSetAside();

  // The steps of the replacement.
  /// Moves the installed bundle to `tempAppPath`; true when this call did.
  bool setAside();
  /// Copies the bundle at `path` into a staging item beside `appPath`, checks that it is a
  /// whole bundle and, when the installed one (set aside at `installed`; nothing when none was
  /// installed) is signed, that the signature of the copy meets its requirement; the copy
  /// takes the installed one's owner. Flushes it and renames it into place. Logs "copy
  /// complete" or why not. True when the new bundle is in place.
  bool placeNewBundle(const std::string& path, const std::optional<std::string>& installed);
  /// Moves the set-aside bundle back to `appPath`; true when it is back.
  bool rollBack();
  /// Renames the set-aside bundle out of the way for removal after the relaunch.
  void discardSetAside();

  // The lock's record of the set-aside bundle, which tells a later run that the bundle at
  // `tempAppPath` is ours to remove should this run be killed before it does.
  /// Records the identity of the bundle at `appPath`, on the disk before this returns; fails,
  /// saying why, when it cannot.
  platform::Result<> recordSetAside();
  /// Clears the record, once it no longer names a bundle of ours at `tempAppPath`; a failure is
  /// logged as "Failed lock:" and the reason.
  void clearRecord();

  /// A free hidden name beside `path` for an item of ours: "." + its name + "." + `purpose`,
  /// with a number when that is taken by a leftover that could not be removed.
  std::string freeHiddenName(const std::string& path, const char* purpose) const;
  /// Removes what this run put aside for removal.
  void removeDiscarded();

  /// Every file operation of the run (it holds no state: one for all).
  platform::FileManager fileManager_;
  /// The lock that keeps other runs on `appPath` out, once taken.
  std::optional<platform::ItemLock> lock_;
  /// Items of ours renamed out of the way, removed once the relaunch has been requested.
  std::vector<std::string> discarded_;
  /// Which of them is this run's set-aside bundle, whose failed removal is reported; or empty.
  std::string discardedSetAside_;
};
