// Checking text for UTF-8 apart from the code under test.
#include "utf8.h"

namespace testsupport {

bool isValidUtf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  auto inRange = [&](size_t at, unsigned lo, unsigned hi) {
    return at < n && p[at] >= lo && p[at] <= hi;
  };
  while (i < n) {
    const unsigned b = p[i];
    if (b <= 0x7F) {
      i += 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      if (!inRange(i + 1, 0x80, 0xBF)) return false;
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      const unsigned lo = b == 0xE0 ? 0xA0 : 0x80;
      const unsigned hi = b == 0xED ? 0x9F : 0xBF;
      if (!inRange(i + 1, lo, hi) || !inRange(i + 2, 0x80, 0xBF)) return false;
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      const unsigned lo = b == 0xF0 ? 0x90 : 0x80;
      const unsigned hi = b == 0xF4 ? 0x8F : 0xBF;
      if (!inRange(i + 1, lo, hi) || !inRange(i + 2, 0x80, 0xBF) || !inRange(i + 3, 0x80, 0xBF)) {
        return false;
      }
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

size_t findLineControl(const std::string& s, bool lineFeedsAllowed) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    const unsigned b = p[i];
    const size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + length > s.size() || !isValidUtf8(s.substr(i, length))) return i;
    unsigned codePoint = length == 1 ? b : b & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) codePoint = (codePoint << 6) | (p[i + k] & 0x3F);
    const bool c0 = codePoint < 0x20 && !(lineFeedsAllowed && codePoint == '\n');
    const bool c1 = codePoint >= 0x7F && codePoint <= 0x9F;
    const bool separator = codePoint == 0x2028 || codePoint == 0x2029;
    const bool bidi = (codePoint >= 0x202A && codePoint <= 0x202E) ||
                      (codePoint >= 0x2066 && codePoint <= 0x2069);
    if (c0 || c1 || separator || bidi) return i;
    i += length;
  }
  return std::string::npos;
}

}  // namespace testsupport
