// The texts of an image's framing entries, entry paths, and volume names.
#include "image_layout.h"

#include "image_digest.h"

namespace hdiutil {
namespace {

constexpr std::string_view kImageMagic = "hdiutil-image ";
constexpr std::string_view kVolumeNameKey = "volume-name ";
constexpr std::string_view kEndRecordHead = "hdiutil-image end\nsha256 ";
static_assert(kEndRecordHead.size() + kSha256HexSize + 1 == kEndRecordBytes);
static_assert(kEndRecordBytes <= 512, "the end record fills one tar block at most");
// Leaves room in a file name (255 bytes) for the " 9999" that attach may append.
constexpr size_t kMaxVolumeNameBytes = 240;
// The tool's records in a volume and an image, its work folders in /Volumes and its temporary
// image files all begin so.
constexpr std::string_view kReservedPrefix = ".hdiutil-";

bool isLowerHex(std::string_view s) {
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

/// The value of the line "`key`value" in `lines`, one line a record.
std::optional<std::string> lineValue(std::string_view lines, std::string_view key) {
  size_t i = 0;
  while (i < lines.size()) {
    size_t j = lines.find('\n', i);
    if (j == std::string_view::npos) j = lines.size();
    const auto line = lines.substr(i, j - i);
    if (line.substr(0, key.size()) == key) return std::string(line.substr(key.size()));
    i = j + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string imageMarkerText(std::string_view volumeName) {
  std::string text(kImageMagic);
  text += std::to_string(kImageLayout);
  text += '\n';
  text += kVolumeNameKey;
  text += volumeName;
  text += '\n';
  return text;
}

std::optional<ImageHeader> parseImageMarker(std::string_view text) {
  const size_t firstEnd = text.find('\n');
  if (firstEnd == std::string_view::npos || text.substr(0, kImageMagic.size()) != kImageMagic) {
    return std::nullopt;
  }
  const auto version = text.substr(kImageMagic.size(), firstEnd - kImageMagic.size());
  if (version.empty() || version.size() > 4 ||
      version.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  ImageHeader header;
  header.layout = std::stoi(std::string(version));
  if (header.layout != kImageLayout) return header;
  auto name = lineValue(text.substr(firstEnd + 1), kVolumeNameKey);
  if (!name) return std::nullopt;
  header.volumeName = std::move(*name);
  return header;
}

std::string endRecordText(std::string_view hexDigest) {
  return std::string(kEndRecordHead) + std::string(hexDigest) + "\n";
}

std::optional<std::string> parseEndRecord(std::string_view text) {
  if (text.size() != kEndRecordBytes || text.substr(0, kEndRecordHead.size()) != kEndRecordHead ||
      text.back() != '\n') {
    return std::nullopt;
  }
  const auto hex = text.substr(kEndRecordHead.size(), kEndRecordBytes - kEndRecordHead.size() - 1);
  if (!isLowerHex(hex)) return std::nullopt;
  return std::string(hex);
}

std::string imageTail(std::string_view endRecord) {
  std::string tail(endRecord);
  tail.resize(kImageTailBytes, '\0');
  return tail;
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
    case AE_IFIFO: return true;
    default: return false;
  }
}

bool isReservedVolumeName(std::string_view name) {
  return name.substr(0, kReservedPrefix.size()) == kReservedPrefix;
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
