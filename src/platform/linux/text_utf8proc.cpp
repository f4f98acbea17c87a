// Unicode text services with utf8proc.
#include "platform/text.h"

#include <utf8proc.h>

#include <cstdio>
#include <cstdlib>

namespace platform::text {
namespace {

const char* const kReplacement = "\xEF\xBF\xBD";  // U+FFFD

/// The canonical decomposition of `s`, or `s` unchanged when it is not UTF-8.
std::string decomposed(std::string_view s) {
  utf8proc_uint8_t* out = nullptr;
  const auto length = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
      &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE));
  if (length < 0) return std::string(s);
  std::string result(reinterpret_cast<char*>(out), static_cast<size_t>(length));
  std::free(out);
  return result;
}

/// Goes through `s` in order: `character(codePoint, bytes)` for each well-formed UTF-8
/// sequence, `badByte(byte)` for each byte that starts none.
template <typename Character, typename BadByte>
void decode(std::string_view s, Character character, BadByte badByte) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t codePoint = 0;
    const auto used = utf8proc_iterate(p, left, &codePoint);
    if (used > 0) {
      character(codePoint, std::string_view(reinterpret_cast<const char*>(p), used));
    } else {
      badByte(*p);
    }
    const auto step = used > 0 ? used : 1;
    p += step;
    left -= step;
  }
}

/// Appends the visible form of `codePoint` when it is one of those platform/text.h lists;
/// false, and nothing appended, for any other.
bool appendEscape(std::string& out, utf8proc_int32_t codePoint) {
  char escape[16];
  if (codePoint == '\n') {
    out += "\\n";
  } else if (codePoint == '\r') {
    out += "\\r";
  } else if (codePoint == '\t') {
    out += "\\t";
  } else if (codePoint < 0x20 || codePoint == 0x7F) {
    std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(codePoint));
    out += escape;
  } else if ((codePoint >= 0x80 && codePoint <= 0x9F) || codePoint == 0x2028 ||
             codePoint == 0x2029 || (codePoint >= 0x202A && codePoint <= 0x202E) ||
             (codePoint >= 0x2066 && codePoint <= 0x2069)) {
    std::snprintf(escape, sizeof escape, "\\u{%04X}", static_cast<unsigned>(codePoint));
    out += escape;
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool canonicallyEqual(std::string_view a, std::string_view b) {
  return a == b || decomposed(a) == decomposed(b);
}

bool containsCanonically(std::string_view haystack, std::string_view needle) {
  if (haystack.find(needle) != std::string_view::npos) return true;
  return decomposed(haystack).find(decomposed(needle)) != std::string::npos;
}

std::strong_ordering compareNumerically(std::string_view a, std::string_view b) {
  const std::string left = decomposed(a);
  const std::string right = decomposed(b);
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  size_t j = 0;
  while (i < left.size() && j < right.size()) {
    if (isDigit(left[i]) && isDigit(right[j])) {
      // Two numbers: without their leading zeros, the longer is the larger, else the first
      // digit that differs decides. No number is too long to compare.
      while (i < left.size() && left[i] == '0') ++i;
      while (j < right.size() && right[j] == '0') ++j;
      size_t endI = i;
      size_t endJ = j;
      while (endI < left.size() && isDigit(left[endI])) ++endI;
      while (endJ < right.size() && isDigit(right[endJ])) ++endJ;
      if (const auto order = endI - i <=> endJ - j; order != 0) return order;
      if (const int order = left.compare(i, endI - i, right, j, endJ - j); order != 0) {
        return order <=> 0;
      }
      i = endI;
      j = endJ;
      continue;
    }
    // UTF-8's byte order is the order of the code points it encodes.
    const auto l = static_cast<unsigned char>(left[i]);
    const auto r = static_cast<unsigned char>(right[j]);
    if (l != r) return l <=> r;
    ++i;
    ++j;
  }
  return left.size() - i <=> right.size() - j;
}

std::string validUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  decode(
      bytes, [&](utf8proc_int32_t, std::string_view character) { out += character; },
      [&](utf8proc_uint8_t) { out += kReplacement; });
  return out;
}

std::string escaped(std::string_view text, Escape how) {
  const bool quotes = how == Escape::kQuotedName;
  std::string out;
  out.reserve(text.size() + 2);
  if (quotes) out += '"';
  decode(
      text,
      [&](utf8proc_int32_t codePoint, std::string_view character) {
        if (quotes && (codePoint == '"' || codePoint == '\\')) {
          out += '\\';
          out += character;
          return;
        }
        // A tool's output keeps its line breaks.
        const bool kept = how == Escape::kToolOutput && codePoint == '\n';
        if (kept || !appendEscape(out, codePoint)) out += character;
      },
      [&](utf8proc_uint8_t byte) {
        if (how == Escape::kToolOutput) {
          out += kReplacement;  // as the log keeps any other text that is not UTF-8
          return;
        }
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(byte));
        out += escape;
      });
  if (quotes) out += '"';
  return out;
}

}  // namespace platform::text
