// Error texts of the platform layer. Portable.
#include "platform/error.h"

namespace platform {
namespace {

class PlatformCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "platform"; }
  std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::not_a_property_list: return "not a property list";
      case Errc::too_complex: return "nested too deeply or too large";
      case Errc::bad_interface_file: return "not usable as the main window";
      case Errc::not_a_bundle: return "not an application bundle";
      case Errc::not_a_version: return "not a version string";
      case Errc::other_item: return "not the item that was recorded there";
    }
    return "unknown failure";
  }
};

}  // namespace

const std::error_category& errorCategory() {
  static const PlatformCategory category;
  return category;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), errorCategory()}; }

std::string Error::localizedDescription() const {
  if (what_.empty()) return code_.message();
  return what_ + ": " + code_.message();
}

std::string Error::description() const {
  const std::string domain =
      code_.category() == std::system_category() ? "POSIX" : code_.category().name();
  return "Error Domain=" + domain + " Code=" + std::to_string(code_.value()) + " \"" +
         localizedDescription() + "\"";
}

}  // namespace platform
