// Text as lines (or other parts), and finding lines in them: in a run's log, its outputs, a
// recorded list.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class SystemRoot;

/// Splits text at each `separator`; a final separator ends the last part rather than starting
/// one.
std::vector<std::string> split(const std::string& text, char separator);
/// Splits text into lines: at each line feed, as split does.
std::vector<std::string> lines(const std::string& text);

/// Index of the first line at or after `from` that is `line`, or npos.
size_t findLine(const std::vector<std::string>& lines, const std::string& line, size_t from = 0);
/// Index of the first line at or after `from` that starts with `prefix`, or npos.
size_t findPrefix(const std::vector<std::string>& lines, const std::string& prefix,
                  size_t from = 0);
/// The first of `prefixes` that no line starts with, each looked for from the line where the
/// one before it was found (the first from `from`); nothing when all are there in that order.
std::optional<std::string> missingInOrder(const std::vector<std::string>& lines,
                                          const std::vector<std::string>& prefixes,
                                          size_t from = 0);

/// What logLines makes of a run that left no log.
enum class NoLog {
  kNoLines,       ///< no lines
  kFailsTheTest,  ///< no lines, and a failure of the test that says so
};
/// The lines of the log that the last run in `root` wrote.
std::vector<std::string> logLines(const SystemRoot& root, NoLog noLog = NoLog::kNoLines);

}  // namespace testsupport
