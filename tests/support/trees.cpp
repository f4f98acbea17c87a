// Whole trees the tests lay out again between runs.
#include "trees.h"

#include <stdexcept>

namespace testsupport {

void linkCopy(const fs::path& from, const fs::path& to) {
  fs::copy(from, to,
           fs::copy_options::recursive | fs::copy_options::create_hard_links |
               fs::copy_options::copy_symlinks);
}

void removeIfPresent(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) throw std::runtime_error("cannot remove " + path.string() + ": " + ec.message());
}

}  // namespace testsupport
