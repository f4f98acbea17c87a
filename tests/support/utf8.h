// Checking text for UTF-8 apart from the code under test.
#pragma once

#include <string>

namespace testsupport {

/// True when `s` is well-formed UTF-8 (the Unicode standard's table of well-formed sequences):
/// no overlong forms, surrogates, values past U+10FFFF or cut sequences.
bool isValidUtf8(const std::string& s);

}  // namespace testsupport
