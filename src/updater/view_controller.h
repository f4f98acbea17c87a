// The update controller: the updater window's content controller, which performs the whole
// update once, as soon as its view has loaded.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/application.h"
#include "platform/file_url.h"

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
  /// when the open has completed.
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
  /// The install sequence: package, attach, volume, replacement, detach; first of all, a
  /// bundle an interrupted run set aside goes back in place.
  void install();

 private:
  /// The whole run: wait, install, write the log, relaunch.
  void run();
  void advance(double delta);
  /// Runs the disk image tool and logs what it printed and, when it failed, how it ended.
  void runDiskImageTool(const std::string& verb, const std::string& path);
  /// Moves a bundle that an interrupted run set aside back to `appPath` when that is free.
  void restoreSetAside();
};
