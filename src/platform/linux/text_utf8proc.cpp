// Unicode text services with utf8proc.
#include "platform/text.h"

#include <utf8proc.h>

#include <cstdlib>

namespace platform::text {
namespace {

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

}  // namespace

bool canonicallyEqual(std::string_view a, std::string_view b) {
  return a == b || decomposed(a) == decomposed(b);
}

bool containsCanonically(std::string_view haystack, std::string_view needle) {
  if (haystack.find(needle) != std::string_view::npos) return true;
  return decomposed(haystack).find(decomposed(needle)) != std::string::npos;
}

std::string validUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
  auto left = static_cast<utf8proc_ssize_t>(bytes.size());
  while (left > 0) {
    utf8proc_int32_t codepoint = 0;
    const auto used = utf8proc_iterate(p, left, &codepoint);
    if (used > 0) {
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(used));
      p += used;
      left -= used;
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD for one byte that starts no character
      ++p;
      --left;
    }
  }
  return out;
}

}  // namespace platform::text
