// Property lists written out as XML text by hand, so that a test can make any of them, broken
// ones too.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

/// An XML property list, header and all, whose top object is the XML `body`.
std::string xmlPlist(const std::string& body);
/// An XML property list whose top dictionary holds `entries` (the XML of keys and values).
std::string dictPlist(const std::string& entries);
/// `<key>key</key><string>value</string>` with the XML characters of `value` escaped.
std::string plistString(std::string_view key, std::string_view value);

}  // namespace testsupport
