// Errors of the disk image tool: its own category for images and volumes it refuses, and the
// small helpers that word its messages.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

// Messages show names and paths as platform::text::quoted does.
#include "platform/text.h"

namespace hdiutil {

/// Why an image or a volume was refused, beyond what the operating system reports.
enum class ImageErrc {
  not_an_image = 1,
  damaged_image,
  unsafe_entry,
  reserved_name,
  unsupported_entry,
  bad_volume_name,
  not_a_volume,
  no_free_volume_name,
  unsupported_layout,
};

/// The category of ImageErrc codes ("hdiutil.image").
const std::error_category& imageCategory();

/// Lets an ImageErrc stand where a std::error_code is expected.
std::error_code make_error_code(ImageErrc e);

}  // namespace hdiutil

template <>
struct std::is_error_code_enum<hdiutil::ImageErrc> : std::true_type {};

namespace hdiutil {

/// The code of the errno value `errnum`.
inline std::error_code systemCode(int errnum) { return {errnum, std::system_category()}; }

}  // namespace hdiutil
