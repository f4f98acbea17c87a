// Error texts of the platform layer. Portable.
#include "platform/error.h"

namespace platform {

std::string Error::localizedDescription() const {
  if (what_.empty()) return code_.message();
  return what_ + ": " + code_.message();
}

std::string Error::description() const {
  const std::string domain =
      code_.category() == std::system_category() ? "POSIX" : code_.category().name();
  return "Error Domain=" + domain +
         " Code=" + std::to_string(code_.value()) + " \"" + localizedDescription() + "\"";
}

}  // namespace platform
