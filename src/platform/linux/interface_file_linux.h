// Building the application frame's objects from its interface file on a Linux host. Private to
// the Linux platform layer; apart from the frame so that a fuzzer can drive it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/application.h"
#include "platform/error.h"
#include "platform/linux/property_list_linux.h"

namespace platform::linux_host {

/// What the interface file made; it lives as long as the process.
struct Application {
  std::shared_ptr<ApplicationDelegate> delegate;
  std::shared_ptr<ViewControllerBase> controller;
  std::vector<std::shared_ptr<ProgressIndicator>> views;
};

/// Builds the application from the interface file whose root is `root`, with the classes of
/// `classes`. Fails with Errc::bad_interface_file, saying what is wrong.
Result<Application> loadInterface(const PlistNode& root, const ClassRegistry& classes);

}  // namespace platform::linux_host
