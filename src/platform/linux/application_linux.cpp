// The application frame on a Linux host: the interface file is a property list, the event
// loop is a queue of tasks served by the main thread, and the window's progress indicator is
// drawn on standard error.
#include "platform/application.h"

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/linux/console_linux.h"
#include "platform/linux/host_linux.h"
#include "platform/linux/interface_file_linux.h"
#include "platform/linux/property_list_linux.h"
#include "platform/linux/sysroot_linux.h"
#include "platform/process_info.h"
#include "platform/text.h"

namespace platform {
namespace {

constexpr int kCannotStart = 2;

class EventLoop {
 public:
  void post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

  [[noreturn]] void serve() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> guard(lock_);
        ready_.wait(guard, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
};

EventLoop& mainLoop() {
  static EventLoop* const loop = new EventLoop();
  return *loop;
}

std::thread::id& mainThread() {
  static std::thread::id id;
  return id;
}

int cannotStart(const std::string& message) {
  // One line whatever the message quotes: names from the files may hold line breaks.
  (void)std::fprintf(stderr, "Updater: %s\n", text::escaped(message, text::Escape::kName).c_str());
  return kCannotStart;
}

}  // namespace

int applicationMain(int /*argc*/, char** /*argv*/, const ClassRegistry& classes) {
  // A reader of our output that goes away must not end the run half-way.
  (void)std::signal(SIGPIPE, SIG_IGN);
  mainThread() = std::this_thread::get_id();

  const auto root = linux_host::sysroot::hostRoot();
  if (!root) return cannotStart(root.error().localizedDescription());
  // The bundle's path and the arguments are fixed now, before anything can move the bundle.
  (void)mainBundlePath();
  (void)processArguments();
  const std::string bundleHost = linux_host::mainBundleHostPath();
  const auto inRoot = linux_host::sysroot::fromHost(bundleHost);
  if (!inRoot) {
    return cannotStart("the updater bundle " + text::quoted(bundleHost) +
                       " lies outside UPDATER_SYSROOT " + text::quoted(root.value()));
  }

  // Read inside the root like every other file, so that a link in the bundle leads no further.
  const std::string& bundle = *inRoot;
  const auto info = linux_host::PropertyList::load(bundle + "/Contents/Info.plist", "Info.plist");
  if (!info) return cannotStart(info.error().localizedDescription());
  const auto mainFile = info.value().root()["NSMainNibFile"].string();
  if (!mainFile || mainFile->empty() || mainFile->find('/') != std::string::npos) {
    return cannotStart("Info.plist names no main interface file (NSMainNibFile)");
  }
  const std::string interfacePath = bundle + "/Contents/Resources/" + *mainFile + ".plist";
  const auto interface =
      linux_host::PropertyList::load(interfacePath, "the interface file " + *mainFile + ".plist");
  if (!interface) return cannotStart(interface.error().localizedDescription());

  auto loaded = linux_host::loadInterface(interface.value().root(), classes);
  if (!loaded) return cannotStart(loaded.error().localizedDescription());
  // What the interface file made lives as long as the process.
  static linux_host::Application* const app =
      new linux_host::Application(std::move(loaded.value()));
  app->controller->viewDidLoad();
  if (app->delegate) app->delegate->applicationDidFinishLaunching();
  mainLoop().serve();
}

void dispatchOnMainThread(std::function<void()> task) { mainLoop().post(std::move(task)); }

void endProcess(int status) {
  if (std::this_thread::get_id() == mainThread()) linux_host::console::exitAfterOutput(status);
  dispatchOnMainThread([status] { linux_host::console::exitAfterOutput(status); });
}

}  // namespace platform
