// The update controller's replacement step alone, as a program of its own, so that a test can
// run it under a tracer and act at a chosen system call of it: ViewController::copy(argv[1])
// onto /Applications/OrbisaMessenger.app, inside the system root UPDATER_SYSROOT names. What it
// logged goes to the host file argv[2]; it exits 0 once that is written, else 2 (also when
// the lock cannot be taken).
#include <cstdio>
#include <string>

#include "log/logger.h"
#include "updater/view_controller.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    (void)std::fprintf(stderr, "usage: replacement_step SOURCE-BUNDLE LOG-FILE\n");
    return 2;
  }
  ViewController controller;
  controller.appName = "OrbisaMessenger";
  controller.appPath = "/Applications/OrbisaMessenger.app";
  controller.tempAppPath = "/Applications/OrbisaMessenger_temp.app";
  // As a run does before anything else: without the lock nothing is set aside.
  if (!controller.lockApplication()) return 2;
  controller.copy(argv[1]);

  const std::string log = Logger::shared().contents();
  FILE* out = std::fopen(argv[2], "wb");
  if (!out) return 2;
  const bool written = std::fwrite(log.data(), 1, log.size(), out) == log.size();
  return std::fclose(out) == 0 && written ? 0 : 2;
}
