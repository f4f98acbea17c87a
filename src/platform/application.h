// The desktop-application frame: application main, window, progress indicator, main-thread
// tasks and ending the process. Portable interface.
//
// Where the meaning differs from the platform's frame: the outlets are connected by name
// through connectOutlet (there is no key-value coding), and ending the process waits a little
// for standard output to drain but never blocks on a reader that does not read.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace platform {

/// The window's progress indicator.
class ProgressIndicator {
 public:
  virtual ~ProgressIndicator() = default;
  /// Adds `delta` to the value and redraws.
  virtual void incrementBy(double delta) = 0;
  virtual double doubleValue() const = 0;
};

/// Base of a window's content controller. The frame creates it from the interface file,
/// connects its outlets, then calls viewDidLoad() once.
class ViewControllerBase {
 public:
  virtual ~ViewControllerBase() = default;
  virtual void viewDidLoad() {}
  virtual std::any representedObject() const { return representedObject_; }
  virtual void setRepresentedObject(std::any object) { representedObject_ = std::move(object); }
  /// Connects the outlet `name` to `indicator`; false when the controller has no such outlet.
  virtual bool connectOutlet(const std::string& name,
                             const std::shared_ptr<ProgressIndicator>& indicator) {
    (void)name;
    (void)indicator;
    return false;
  }

 private:
  std::any representedObject_;
};

/// Base of the application delegate; the defaults are the frame's own behaviour.
class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual void applicationDidFinishLaunching() {}
  virtual void applicationWillTerminate() {}
  virtual bool applicationSupportsSecureRestorableState() { return false; }
};

/// The classes an interface file may name, by class name.
struct ClassRegistry {
  std::map<std::string, std::function<std::shared_ptr<ApplicationDelegate>()>> delegates;
  std::map<std::string, std::function<std::shared_ptr<ViewControllerBase>()>> viewControllers;
};

/// Loads the main interface file named by the bundle's information property list, creates the
/// delegate, window, controller and indicator it describes, connects the outlets, loads the
/// view and serves the event loop until the process is ended. When it cannot start it says so
/// in one line on standard error and the process ends with a status that is neither 0 nor 255:
/// by returning that status (Linux), or by ending the process itself where the platform's own
/// main never returns (macOS).
int applicationMain(int argc, char** argv, const ClassRegistry& classes);

/// Schedules `task` on the main thread's event loop; safe from any thread.
void dispatchOnMainThread(std::function<void()> task);

/// Ends the process with `status` once everything written to standard output has reached it.
/// From the main thread it ends the process at once; from any other thread it hands the end
/// to the main thread's event loop and returns.
void endProcess(int status);

}  // namespace platform
