// The texts of an image's framing entries, entry paths, and volume names.
#include "image_layout.h"

namespace hdiutil {
namespace {

constexpr std::string_view kImageMagic = "hdiutil-image 1";
constexpr std::string_view kVolumeNameKey = "volume-name ";
// Leaves room in a file name (255 bytes) for the " 9999" that attach may append.
constexpr size_t kMaxVolumeNameBytes = 240;

}  // namespace

std::string imageMarkerText(std::string_view volumeName) {
  std::string text(kImageMagic);
  text += '\n';
  text += kVolumeNameKey;
  text += volumeName;
  text += '\n';
  return text;
}

std::optional<std::string> parseImageMarker(std::string_view text) {
  const size_t firstEnd = text.find('\n');
  if (firstEnd == std::string_view::npos || text.substr(0, firstEnd) != kImageMagic) {
    return std::nullopt;
  }
  size_t i = firstEnd + 1;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    const auto line = text.substr(i, j - i);
    if (line.substr(0, kVolumeNameKey.size()) == kVolumeNameKey) {
      return std::string(line.substr(kVolumeNameKey.size()));
    }
    i = j + 1;
  }
  return std::nullopt;
}

std::optional<std::string> containedPath(std::string_view entryPath) {
  if (entryPath.empty() || entryPath.front() == '/') return std::nullopt;
  std::string out;
  size_t i = 0;
  while (i <= entryPath.size()) {
    size_t j = entryPath.find('/', i);
    if (j == std::string_view::npos) j = entryPath.size();
    const auto part = entryPath.substr(i, j - i);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    i = j + 1;
  }
  return out;
}

std::string topComponent(std::string_view relPath) {
  return std::string(relPath.substr(0, relPath.find('/')));
}

bool isImageEntryType(archive_entry* entry) {
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
    case AE_IFDIR:
    case AE_IFLNK:
    case AE_IFIFO:
      return true;
    default:
      return false;
  }
}

bool isValidVolumeName(std::string_view name) {
  if (name.empty() || name.size() > kMaxVolumeNameBytes || name == "." || name == "..") {
    return false;
  }
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

}  // namespace hdiutil
