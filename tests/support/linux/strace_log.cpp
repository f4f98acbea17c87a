// Programs run under strace, and its recordings read back as calls.
#include "strace_log.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>

#include "lines.h"
#include "number.h"

namespace testsupport {
namespace {

/// Splits "a, {b, c}, "d, e"" into its top-level arguments.
std::vector<std::string> splitArguments(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  int depth = 0;
  bool quoted = false;
  bool inPath = false;  // the "<path>" strace puts after a descriptor's number
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      current += c;
      if (c == '\\' && i + 1 < text.size()) {
        current += text[++i];
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (inPath) {
      current += c;
      if (c == '>') inPath = false;
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '<' && !current.empty() &&
               std::isdigit(static_cast<unsigned char>(current.back()))) {
      inPath = true;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      out.push_back(current);
      current.clear();
      if (i + 1 < text.size() && text[i + 1] == ' ') ++i;
      continue;
    }
    current += c;
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

/// Where the argument list that starts after `open` ends: the index of its ')', or npos.
size_t closingParenthesis(const std::string& text, size_t open) {
  int depth = 0;
  bool quoted = false;
  bool inPath = false;
  for (size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (inPath) {
      inPath = c != '>';
    } else if (c == '<' && i > 0 && std::isdigit(static_cast<unsigned char>(text[i - 1]))) {
      inPath = true;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      if (--depth == 0 && c == ')') return i;
    }
  }
  return std::string::npos;
}

std::optional<std::string> pathOfDescriptor(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == 0 || i + 1 >= text.size() || text[i] != '<' || text.back() != '>') return std::nullopt;
  return text.substr(i + 1, text.size() - i - 2);
}

/// Reads "name(arguments) = result" into `call`; false when the text is no such call.
bool readCall(const std::string& text, StraceCall& call) {
  const size_t open = text.find('(');
  if (open == std::string::npos || open == 0) return false;
  for (size_t i = 0; i < open; ++i) {
    const char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  const size_t close = closingParenthesis(text, open);
  if (close == std::string::npos) return false;
  call.name = text.substr(0, open);
  call.arguments = splitArguments(text.substr(open + 1, close - open - 1));
  const size_t equals = text.find('=', close);
  if (equals != std::string::npos) {
    call.result = text.substr(equals + 1);
    const size_t first = call.result.find_first_not_of(' ');
    call.result = first == std::string::npos ? "" : call.result.substr(first);
  }
  return true;
}

}  // namespace

std::optional<std::string> StraceCall::descriptorPath(size_t i) const {
  if (i >= arguments.size()) return std::nullopt;
  return pathOfDescriptor(arguments[i]);
}

std::optional<std::string> StraceCall::string(size_t i) const {
  if (i >= arguments.size() || arguments[i].empty() || arguments[i][0] != '"') return std::nullopt;
  const std::string& text = arguments[i];
  std::string out;
  for (size_t k = 1; k < text.size(); ++k) {
    char c = text[k];
    if (c == '"') break;
    if (c == '\\' && k + 1 < text.size()) {
      c = text[++k];
      if (c == 'n') {
        c = '\n';
      } else if (c == 't') {
        c = '\t';
      } else if (c == 'x' && k + 2 < text.size()) {
        c = static_cast<char>(std::strtol(text.substr(k + 1, 2).c_str(), nullptr, 16));
        k += 2;
      } else if (c >= '0' && c <= '7') {
        size_t digits = 1;
        while (digits < 3 && k + digits < text.size() && text[k + digits] >= '0' &&
               text[k + digits] <= '7') {
          ++digits;
        }
        c = static_cast<char>(std::strtol(text.substr(k, digits).c_str(), nullptr, 8));
        k += digits - 1;
      }
    }
    out += c;
  }
  return out;
}

std::optional<std::string> StraceCall::pathAt(size_t i) const {
  auto name = string(i + 1);
  if (!name) return std::nullopt;
  if (!name->empty() && (*name)[0] == '/') return name;
  const auto folder = descriptorPath(i);
  if (!folder) return std::nullopt;
  return name->empty() ? *folder : *folder + "/" + *name;
}

std::optional<std::string> StraceCall::resultPath() const { return pathOfDescriptor(result); }

std::optional<fs::path> findStrace() {
  std::vector<std::string> folders{"/usr/bin", "/bin", "/usr/local/bin"};
  if (const char* path = std::getenv("PATH")) {
    for (const auto& folder : split(path, ':')) folders.push_back(folder);
  }
  for (const auto& folder : folders) {
    const fs::path candidate = fs::path(folder) / "strace";
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

RunResult runUnderStrace(const fs::path& strace, const std::vector<std::string>& calls,
                         const fs::path& record, const std::vector<std::string>& argv,
                         const Environment& env, std::chrono::seconds limit) {
  std::string set;
  for (const auto& call : calls) set += (set.empty() ? "" : ",") + call;
  // Quiet about attaching and exits; strings cut to nothing, paths (never cut) in full.
  std::vector<std::string> command{strace.string(), "-f", "-qq",           "-y", "-s", "0", "-e",
                                   "trace=" + set,  "-o", record.string(), "--"};
  command.insert(command.end(), argv.begin(), argv.end());
  return runProcess(command, env, limit);
}

std::vector<StraceCall> parseStrace(const std::string& recording) {
  std::vector<StraceCall> calls;
  std::map<pid_t, std::pair<std::string, size_t>> unfinished;  // text so far, where it began
  const auto all = lines(recording);
  for (size_t at = 0; at < all.size(); ++at) {
    std::string line = all[at];
    pid_t thread = -1;
    // "[pid  123] " on a terminal or stderr, "123  " in a file of its own.
    if (line.rfind("[pid", 0) == 0) {
      const size_t end = line.find(']');
      if (end == std::string::npos) continue;
      thread = parseNumber<pid_t>(std::string_view(line).substr(4, end - 4)).value_or(-1);
      line = line.substr(end + 1);
    } else if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
      size_t end = 0;
      while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
      thread = parseNumber<pid_t>(std::string_view(line).substr(0, end)).value_or(-1);
      line = line.substr(end);
    }
    line.erase(0, line.find_first_not_of(' '));

    StraceCall call;
    call.thread = thread;
    static const std::string kUnfinished = " <unfinished ...>";
    static const std::string kResumed = " resumed>";
    if (line.size() >= kUnfinished.size() &&
        line.compare(line.size() - kUnfinished.size(), kUnfinished.size(), kUnfinished) == 0) {
      unfinished[thread] = {line.substr(0, line.size() - kUnfinished.size()), at};
      continue;
    }
    if (line.rfind("<... ", 0) == 0) {
      const size_t resumed = line.find(kResumed);
      const auto begun = unfinished.find(thread);
      if (resumed == std::string::npos || begun == unfinished.end()) continue;
      const std::string whole = begun->second.first + line.substr(resumed + kResumed.size());
      call.started = begun->second.second;
      unfinished.erase(begun);
      call.ended = at;
      if (readCall(whole, call)) calls.push_back(std::move(call));
      continue;
    }
    call.started = call.ended = at;
    if (readCall(line, call)) calls.push_back(std::move(call));
  }
  // Calls that never returned, for instance in a process that was killed.
  for (auto& [thread, begun] : unfinished) {
    StraceCall call;
    call.thread = thread;
    call.started = begun.second;
    call.ended = std::string::npos;
    if (readCall(begun.first + ")", call)) calls.push_back(std::move(call));
  }
  std::stable_sort(calls.begin(), calls.end(),
                   [](const StraceCall& a, const StraceCall& b) { return a.started < b.started; });
  return calls;
}

}  // namespace testsupport
