// Checking text for UTF-8 apart from the code under test.
#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

/// True when `s` is well-formed UTF-8 (the Unicode standard's table of well-formed sequences):
/// no overlong forms, surrogates, values past U+10FFFF or cut sequences.
bool isValidUtf8(const std::string& s);

/// The byte offset in `s` of the first character that could break, fake or hide a line on a
/// terminal or in a log: a C0 control (but a line feed when `lineFeedsAllowed`), DEL, a C1
/// control, U+2028, U+2029, a bidirectional control (U+202A to U+202E, U+2066 to U+2069), or a
/// byte that is not UTF-8. npos when there is none.
size_t findLineControl(const std::string& s, bool lineFeedsAllowed = false);

}  // namespace testsupport
