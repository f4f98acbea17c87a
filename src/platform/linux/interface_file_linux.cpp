// Building the application frame's objects from its interface file on a Linux host: the
// interface file is a property list, and the window's progress indicator is drawn on standard
// error.
#include "platform/linux/interface_file_linux.h"

#include <map>

#include "platform/linux/console_linux.h"
#include "platform/text.h"

namespace platform::linux_host {
namespace {

/// The indicator drawn on standard error by the console.
class TextProgressIndicator : public ProgressIndicator {
 public:
  TextProgressIndicator(double minValue, double maxValue)
      : value_(minValue), min_(minValue), max_(maxValue > minValue ? maxValue : minValue + 100) {}

  void incrementBy(double delta) override {
    value_ += delta;
    console::drawProgress(value_, min_, max_);
  }
  double doubleValue() const override { return value_; }

 private:
  double value_;
  double min_;
  double max_;
};

}  // namespace

Result<Application> loadInterface(const PlistNode& root, const ClassRegistry& classes) {
  const auto bad = [](std::string what) {
    return Error(Errc::bad_interface_file, std::move(what));
  };
  Application app;
  if (!root.isDictionary()) return bad("the interface file does not describe an application");
  if (auto name = root["delegate"].string()) {
    const auto make = classes.delegates.find(*name);
    if (make == classes.delegates.end())
      return bad("the interface file names an unknown delegate " + text::quoted(*name));
    app.delegate = make->second();
  }
  const PlistNode content = root["window"]["contentViewController"];
  const auto className = content["class"].string();
  if (!className) return bad("the interface file has no window with a content controller");
  const auto make = classes.viewControllers.find(*className);
  if (make == classes.viewControllers.end()) {
    return bad("the interface file names an unknown controller " + text::quoted(*className));
  }
  app.controller = make->second();

  std::map<std::string, std::shared_ptr<ProgressIndicator>> byIdentifier;
  const PlistNode views = content["views"];
  for (size_t i = 0; i < views.size(); ++i) {
    const PlistNode view = views.at(i);
    if (view["class"].string() != "ProgressIndicator") {
      return bad("the interface file holds a view of an unknown kind");
    }
    auto indicator = std::make_shared<TextProgressIndicator>(
        view["minValue"].number().value_or(0), view["maxValue"].number().value_or(100));
    app.views.push_back(indicator);
    if (auto id = view["identifier"].string()) byIdentifier[*id] = indicator;
  }
  const PlistNode outlets = content["outlets"];
  for (const char* outlet : {"progressBar"}) {
    const auto target = outlets[outlet].string();
    if (!target) continue;
    const auto view = byIdentifier.find(*target);
    if (view == byIdentifier.end())
      return bad("the outlet " + text::quoted(outlet) + " names no view");
    if (!app.controller->connectOutlet(outlet, view->second)) {
      return bad("the controller has no outlet " + text::quoted(outlet));
    }
  }
  return app;
}

}  // namespace platform::linux_host
