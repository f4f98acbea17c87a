// Text as lines, and finding lines in them.
#include "lines.h"

#include <gtest/gtest.h>

#include "system_root.h"

namespace testsupport {

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> lines(const std::string& text) { return split(text, '\n'); }

size_t findLine(const std::vector<std::string>& lines, const std::string& line, size_t from) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i] == line) return i;
  }
  return std::string::npos;
}

size_t findPrefix(const std::vector<std::string>& lines, const std::string& prefix, size_t from) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].rfind(prefix, 0) == 0) return i;
  }
  return std::string::npos;
}

std::optional<std::string> missingInOrder(const std::vector<std::string>& lines,
                                          const std::vector<std::string>& prefixes, size_t from) {
  for (const auto& prefix : prefixes) {
    from = findPrefix(lines, prefix, from);
    if (from == std::string::npos) return prefix;
  }
  return std::nullopt;
}

std::vector<std::string> logLines(const SystemRoot& root, NoLog noLog) {
  const auto log = root.log();
  if (!log && noLog == NoLog::kFailsTheTest) ADD_FAILURE() << "no Log.txt";
  return lines(log.value_or(""));
}

}  // namespace testsupport
