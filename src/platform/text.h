// Unicode text services. Portable interface.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

/// True when `a` and `b` are canonically equivalent (same characters once normalized).
bool canonicallyEqual(std::string_view a, std::string_view b);

/// True when `haystack` holds a sequence canonically equivalent to `needle`. Case-sensitive.
bool containsCanonically(std::string_view haystack, std::string_view needle);

/// `bytes` as valid UTF-8: every byte sequence that is not UTF-8 becomes U+FFFD.
std::string validUtf8(std::string_view bytes);

}  // namespace platform::text
