// Fuzzes property-list parsing (Info.plist of any bundle the updater looks at, and the
// interface file), then walks what was parsed the way the platform layer reads it. What the
// parser accepts must also be shallow enough for libplist's recursive code, which is what its
// checks before libplist promise.
#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/property_list_linux.h"

namespace {

void walk(const platform::linux_host::PlistNode& node, int depth) {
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

/// The depth of libplist's own tree for `bytes`, measured without recursion.
size_t libplistDepth(std::string_view bytes) {
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (!root) return 0;
  size_t deepest = 0;
  std::vector<std::pair<plist_t, size_t>> todo{{root, 1}};
  while (!todo.empty()) {
    const auto [node, depth] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, depth);
    if (depth > 600) break;  // deep enough to tell; freeing it would overflow the stack
    if (plist_get_node_type(node) == PLIST_ARRAY) {
      for (uint32_t i = 0; i < plist_array_get_size(node); ++i) {
        todo.push_back({plist_array_get_item(node, i), depth + 1});
      }
    } else if (plist_get_node_type(node) == PLIST_DICT) {
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        // Without asking for the key: libplist asserts on keys that hold U+0000, which it
        // accepts all the same. The platform layer only ever looks keys up.
        plist_t value = nullptr;
        plist_dict_next_item(node, it, nullptr, &value);
        if (!value) break;
        todo.push_back({value, depth + 1});
      }
      std::free(it);
    }
  }
  if (deepest > 600) {
    (void)std::fprintf(stderr, "accepted a property list nested %zu deep\n", deepest);
    std::abort();
  }
  plist_free(root);
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto list = platform::linux_host::PropertyList::parse(bytes, "input");
  if (list) {
    walk(list.value().root(), 0);
    (void)libplistDepth(bytes);
  }
  return 0;
}
