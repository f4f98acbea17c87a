// Entry point: hands the process to the application frame, which builds the window from the
// interface file and so brings the update controller to life.
#include <memory>

#include "app/app_delegate.h"
#include "platform/application.h"
#include "updater/view_controller.h"

int main(int argc, char** argv) {
  platform::ClassRegistry classes;
  classes.delegates["AppDelegate"] = [] { return std::make_shared<AppDelegate>(); };
  classes.viewControllers["ViewController"] = [] { return std::make_shared<ViewController>(); };
  return platform::applicationMain(argc, argv, classes);
}
