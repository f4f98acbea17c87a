// The error category of the disk image tool.
#include "image_error.h"

namespace hdiutil {
namespace {

class ImageCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "hdiutil.image"; }
  std::string message(int value) const override {
    switch (static_cast<ImageErrc>(value)) {
      case ImageErrc::not_an_image: return "not a disk image made by hdiutil create";
      case ImageErrc::damaged_image: return "the image is damaged or cut short";
      case ImageErrc::unsafe_entry: return "the image has an entry that leads outside the volume";
      case ImageErrc::reserved_name: return "the name is reserved for the tool's own records";
      case ImageErrc::unsupported_entry: return "device files and sockets cannot be in an image";
      case ImageErrc::bad_volume_name: return "not a usable volume name";
      case ImageErrc::not_a_volume: return "not a volume made by hdiutil attach";
      case ImageErrc::no_free_volume_name: return "every variant of the volume name is taken";
      case ImageErrc::unsupported_layout: return "the image's layout is not one this tool reads";
    }
    return "unknown image error";
  }
};

}  // namespace

const std::error_category& imageCategory() {
  static const ImageCategory category;
  return category;
}

std::error_code make_error_code(ImageErrc e) { return {static_cast<int>(e), imageCategory()}; }

}  // namespace hdiutil
