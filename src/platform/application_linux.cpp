// The application frame on a Linux host: the interface file is a property list, the event
// loop is a queue of tasks served by the main thread, and the window's progress indicator is
// drawn on standard error.
#include "platform/application.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/host_linux.h"
#include "platform/property_list.h"
#include "platform/sysroot.h"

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

/// The indicator drawn on standard error: a bar redrawn in place on a terminal, otherwise one
/// "progress N" line per change.
class TextProgressIndicator : public ProgressIndicator {
 public:
  TextProgressIndicator(double minValue, double maxValue)
      : value_(minValue), min_(minValue), max_(maxValue > minValue ? maxValue : minValue + 100),
        terminal_(::isatty(STDERR_FILENO) == 1) {}

  void incrementBy(double delta) override {
    value_ += delta;
    draw();
  }
  double doubleValue() const override { return value_; }

 private:
  void draw() const {
    char line[128];
    if (terminal_) {
      constexpr int kWidth = 40;
      const double fraction = std::clamp((value_ - min_) / (max_ - min_), 0.0, 1.0);
      const int filled = static_cast<int>(std::lround(fraction * kWidth));
      std::string bar(static_cast<size_t>(filled), '#');
      bar.append(static_cast<size_t>(kWidth - filled), ' ');
      std::snprintf(line, sizeof line, "\r[%s] %3.0f%%%s", bar.c_str(), fraction * 100,
                    fraction >= 1.0 ? "\n" : "");
    } else if (value_ == std::floor(value_) && std::fabs(value_) < 1e15) {
      std::snprintf(line, sizeof line, "progress %.0f\n", value_);
    } else {
      std::snprintf(line, sizeof line, "progress %g\n", value_);
    }
    std::fputs(line, stderr);
    std::fflush(stderr);
  }

  double value_;
  double min_;
  double max_;
  bool terminal_;
};

/// What the interface file made; it lives as long as the process.
struct Application {
  std::shared_ptr<ApplicationDelegate> delegate;
  std::shared_ptr<ViewControllerBase> controller;
  std::vector<std::shared_ptr<ProgressIndicator>> views;
};

int cannotStart(const std::string& message) {
  std::fprintf(stderr, "Updater: %s\n", message.c_str());
  return kCannotStart;
}

/// Builds the application from the interface file; on failure returns the message.
std::optional<std::string> loadInterface(const PlistNode& root, const ClassRegistry& classes,
                                         Application& app) {
  if (!root.isDictionary()) return "the interface file does not describe an application";
  if (auto name = root["delegate"].string()) {
    const auto make = classes.delegates.find(*name);
    if (make == classes.delegates.end()) return "the interface file names an unknown delegate \"" + *name + "\"";
    app.delegate = make->second();
  }
  const PlistNode content = root["window"]["contentViewController"];
  const auto className = content["class"].string();
  if (!className) return "the interface file has no window with a content controller";
  const auto make = classes.viewControllers.find(*className);
  if (make == classes.viewControllers.end()) {
    return "the interface file names an unknown controller \"" + *className + "\"";
  }
  app.controller = make->second();

  std::map<std::string, std::shared_ptr<ProgressIndicator>> byIdentifier;
  const PlistNode views = content["views"];
  for (size_t i = 0; i < views.size(); ++i) {
    const PlistNode view = views.at(i);
    if (view["class"].string() != "ProgressIndicator") {
      return "the interface file holds a view of an unknown kind";
    }
    auto indicator = std::make_shared<TextProgressIndicator>(view["minValue"].number().value_or(0),
                                                             view["maxValue"].number().value_or(100));
    app.views.push_back(indicator);
    if (auto id = view["identifier"].string()) byIdentifier[*id] = indicator;
  }
  const PlistNode outlets = content["outlets"];
  for (const char* outlet : {"progressBar"}) {
    const auto target = outlets[outlet].string();
    if (!target) continue;
    const auto view = byIdentifier.find(*target);
    if (view == byIdentifier.end()) return "the outlet \"" + std::string(outlet) + "\" names no view";
    if (!app.controller->connectOutlet(outlet, view->second)) {
      return "the controller has no outlet \"" + std::string(outlet) + "\"";
    }
  }
  return std::nullopt;
}

}  // namespace

int applicationMain(int /*argc*/, char** /*argv*/, const ClassRegistry& classes) {
  // A reader of our output that goes away must not end the run half-way.
  std::signal(SIGPIPE, SIG_IGN);
  mainThread() = std::this_thread::get_id();

  const auto root = sysroot::hostRoot();
  if (!root) return cannotStart(root.error().localizedDescription());
  const std::string bundle = linux_host::mainBundleHostPath();
  if (!sysroot::fromHost(bundle)) {
    return cannotStart("the updater bundle \"" + bundle + "\" lies outside UPDATER_SYSROOT \"" +
                       root.value() + "\"");
  }

  const auto info = PropertyList::load(bundle + "/Contents/Info.plist", "Info.plist");
  if (!info) return cannotStart(info.error().localizedDescription());
  const auto mainFile = info.value().root()["NSMainNibFile"].string();
  if (!mainFile || mainFile->empty() || mainFile->find('/') != std::string::npos) {
    return cannotStart("Info.plist names no main interface file (NSMainNibFile)");
  }
  const std::string interfacePath = bundle + "/Contents/Resources/" + *mainFile + ".plist";
  const auto interface = PropertyList::load(interfacePath, "the interface file " + *mainFile + ".plist");
  if (!interface) return cannotStart(interface.error().localizedDescription());

  static Application* const app = new Application();
  if (auto problem = loadInterface(interface.value().root(), classes, *app)) {
    return cannotStart(*problem);
  }
  app->controller->viewDidLoad();
  if (app->delegate) app->delegate->applicationDidFinishLaunching();
  mainLoop().serve();
}

void dispatchOnMainThread(std::function<void()> task) { mainLoop().post(std::move(task)); }

void endProcess(int status) {
  if (std::this_thread::get_id() == mainThread()) linux_host::exitAfterOutput(status);
  dispatchOnMainThread([status] { linux_host::exitAfterOutput(status); });
}

}  // namespace platform
