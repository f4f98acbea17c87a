// The updater's application delegate: the frame's defaults, with restorable state secured.
#pragma once

#include "platform/application.h"

class AppDelegate : public platform::ApplicationDelegate {
 public:
  void applicationDidFinishLaunching() override {}
  void applicationWillTerminate() override {}
  bool applicationSupportsSecureRestorableState() override { return true; }
};
