// The system root of the test process itself.
#include "process_root.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>

#include "temp_dir.h"

namespace testsupport {
namespace {

std::string& rootStorage() {
  static std::string root;
  return root;
}

std::unique_ptr<TempDir>& rootDir() {
  static std::unique_ptr<TempDir> dir;
  return dir;
}

}  // namespace

void enterProcessRoot(const std::string& prefix) {
  try {
    rootDir() = std::make_unique<TempDir>(std::filesystem::temp_directory_path(), prefix);
  } catch (const std::exception& e) {
    (void)std::fprintf(stderr, "%s\n", e.what());
    std::exit(2);
  }
  rootStorage() = rootDir()->path().string();
  ::setenv("UPDATER_SYSROOT", rootStorage().c_str(), 1);
}

void removeProcessRoot() { rootDir().reset(); }

const std::string& processRoot() { return rootStorage(); }

std::string hostPath(std::string_view inRoot) { return processRoot() + std::string(inRoot); }

}  // namespace testsupport
