// Fuzzes property-list parsing (Info.plist of any bundle the updater looks at, and the
// interface file), then walks what was parsed the way the platform layer reads it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/property_list.h"

namespace {

void walk(const platform::PlistNode& node, int depth) {
  if (depth > 64 || !node.exists()) return;
  (void)node.string();
  (void)node.number();
  for (const char* key : {"CFBundleExecutable", "CFBundleName", "CFBundleDisplayName",
                          "NSMainNibFile", "window", "views", "class"}) {
    walk(node[key], depth + 1);
  }
  const size_t n = node.size();
  for (size_t i = 0; i < n && i < 64; ++i) walk(node.at(i), depth + 1);
  (void)node.at(n);  // one past the end answers nothing
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto list = platform::PropertyList::parse(bytes, "input");
  if (list) walk(list.value().root(), 0);
  return 0;
}
