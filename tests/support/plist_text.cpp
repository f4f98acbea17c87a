// Property lists written out as XML text by hand.
#include "plist_text.h"

namespace testsupport {

std::string xmlPlist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         body + "\n</plist>\n";
}

std::string dictPlist(const std::string& entries) {
  return xmlPlist("<dict>\n" + entries + "</dict>");
}

std::string plistString(std::string_view key, std::string_view value) {
  std::string escaped;
  for (const char c : value) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      default: escaped += c;
    }
  }
  return "\t<key>" + std::string(key) + "</key>\n\t<string>" + escaped + "</string>\n";
}

}  // namespace testsupport
