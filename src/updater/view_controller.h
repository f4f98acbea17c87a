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
#include "updater/replacement.h"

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
  /// The replacement of `appPath`, made on first use with the lock this run holds.
  Replacement& replacement();
  /// Runs the disk image tool and logs what it printed, and how it ended when a signal ended
  /// it or it failed without a word. Returns what it printed on its standard output.
  std::string runDiskImageTool(const std::string& verb, const std::string& path);

  /// Every file operation of the run (it holds no state: one for all).
  platform::FileManager fileManager_;
  /// The lock that keeps other runs on `appPath` out, once taken.
  std::optional<platform::ItemLock> lock_;
  /// Mount points that this run's attach reported on its standard output.
  std::vector<std::string> attachedVolumes_;
  /// The replacement of the installed application, once the lock is taken (or not).
  std::optional<Replacement> replacement_;
};
