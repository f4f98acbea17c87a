// Unicode text services. Portable interface.
//
// The comparisons are those of the platform's strings with no options: case-sensitive, and
// canonically equivalent sequences (a precomposed "é" and "e" + U+0301) match.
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
