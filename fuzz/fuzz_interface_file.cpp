// Fuzzes the loading of the application frame's interface file: a property list that names the
// delegate, the window's controller, its views and its outlets.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/linux/interface_file_linux.h"

namespace {

class Delegate : public platform::ApplicationDelegate {};

class Controller : public platform::ViewControllerBase {
 public:
  bool connectOutlet(const std::string& name,
                     const std::shared_ptr<platform::ProgressIndicator>& indicator) override {
    if (name != "progressBar") return false;
    indicator_ = indicator;
    return true;
  }

 private:
  std::weak_ptr<platform::ProgressIndicator> indicator_;
};

const platform::ClassRegistry& classes() {
  static const platform::ClassRegistry registry = [] {
    platform::ClassRegistry r;
    r.delegates["AppDelegate"] = [] { return std::make_shared<Delegate>(); };
    r.viewControllers["ViewController"] = [] { return std::make_shared<Controller>(); };
    return r;
  }();
  return registry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto list = platform::linux_host::PropertyList::parse(bytes, "the interface file");
  if (!list) return 0;
  const auto app = platform::linux_host::loadInterface(list.value().root(), classes());
  if (app) {
    // A loaded interface gives a controller, and every view it made is a usable indicator.
    if (!app.value().controller) __builtin_trap();
    for (const auto& view : app.value().views) (void)view->doubleValue();
  }
  return 0;
}
