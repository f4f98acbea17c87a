// Fuzzes the image reader of `hdiutil attach`: each input is written as an image file and
// extracted into an empty folder. Beyond not crashing, nothing may appear outside that folder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "disk_image.h"

namespace fs = std::filesystem;

namespace {

fs::path g_base;  // holds the image file and the volume folder, nothing else

void removeBase() {
  std::error_code ec;
  fs::remove_all(g_base, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (fs::temp_directory_path() / "fuzz-disk-image-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  g_base = fs::canonical(pattern);
  // Paths in the image resolve inside this root, whatever the environment says.
  setenv("UPDATER_SYSROOT", g_base.c_str(), 1);
  std::atexit(removeBase);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path image = g_base / "image.dmg";
  const fs::path volume = g_base / "volume";
  {
    std::ofstream out(image, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::error_code ec;
  fs::create_directory(volume, ec);
  if (ec) std::abort();

  hdiutil::Warnings warnings;
  (void)hdiutil::extractImage(image.string(), volume.string(), &warnings);

  for (const auto& entry : fs::directory_iterator(g_base)) {
    const auto name = entry.path().filename();
    if (name != "image.dmg" && name != "volume") {
      std::fprintf(stderr, "the image wrote outside its volume: %s\n", entry.path().c_str());
      std::abort();
    }
  }
  // Extracted folders may have taken modes that keep their contents in; root removes them all
  // the same, anyone else opens them up first.
  fs::remove_all(volume, ec);
  if (ec) {
    for (auto it = fs::recursive_directory_iterator(volume, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory() && !it->is_symlink()) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
    }
    fs::permissions(volume, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(volume, ec);
  }
  return 0;
}
