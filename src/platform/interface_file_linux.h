// Building the application frame's objects from its interface file on a Linux host. Private to
// the Linux platform layer; apart from the frame so that a fuzzer can drive it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/application.h"
#include "platform/property_list.h"

namespace platform::linux_host {

/// What the interface file made; it lives as long as the process.
struct Application {
  std::shared_ptr<ApplicationDelegate> delegate;
  std::shared_ptr<ViewControllerBase> controller;
  std::vector<std::shared_ptr<ProgressIndicator>> views;
};

/// Builds the application from the interface file whose root is `root`, with the classes of
/// `classes`; on failure returns the message.
std::optional<std::string> loadInterface(const PlistNode& root, const ClassRegistry& classes,
                                         Application& app);

}  // namespace platform::linux_host
