// Settings that tests give the platform layer through the environment. POSIX.
#include "platform/posix/test_setting.h"

#include <cstdlib>

namespace platform::posix {

std::optional<double> secondsSetting(const char* name) {
  const char* setting = std::getenv(name);
  if (!setting || !*setting) return std::nullopt;
  char* end = nullptr;
  const double seconds = std::strtod(setting, &end);
  if (!end || *end != '\0' || !(seconds > 0) || !(seconds < 1e6)) return std::nullopt;
  return seconds;
}

}  // namespace platform::posix
