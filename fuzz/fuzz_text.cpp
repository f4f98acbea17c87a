// Fuzzes the text services that outside text goes through: the escaping that every name, path
// and tool output takes on its way into a log line or an error text, and the numeric ordering
// that tells versions apart (platform/text.h). The escaping, on any bytes: valid UTF-8 comes
// out, with no C0 or C1 control, DEL, line or paragraph separator, bidirectional embedding,
// override or isolate, and no line feed but the line feeds of a tool's output; escaping a name
// or a tool's output again changes nothing; and the quoted form reads back, with the decoder
// below, as exactly the bytes it quotes. The ordering, on three texts cut from the input: it
// is an order (antisymmetric, transitive) whose equal texts are exactly those that are
// canonically equivalent once each run of digits is written as its number.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/text.h"

namespace {

using fuzz::check;
using platform::text::Escape;

/// The code points of `text`, or nothing when it is not valid UTF-8 (no overlong form, no
/// surrogate, nothing above U+10FFFF).
template <class Visit>
bool forEachCodePoint(std::string_view text, Visit visit) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    uint32_t point = 0;
    uint32_t least = 0;
    if (lead < 0x80) {
      length = 1, point = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, point = lead & 0x1Fu, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, point = lead & 0x0Fu, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, point = lead & 0x07u, least = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = point << 6 | (next & 0x3Fu);
    }
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    visit(point);
    i += length;
  }
  return true;
}

bool isValidUtf8(std::string_view text) {
  return forEachCodePoint(text, [](uint32_t) {});
}

/// What no escaped text may hold: it could break, fake or hide a line.
bool isForbidden(uint32_t point) {
  return point < 0x20 || point == 0x7F || (point >= 0x80 && point <= 0x9F) || point == 0x2028 ||
         point == 0x2029 || (point >= 0x202A && point <= 0x202E) ||
         (point >= 0x2066 && point <= 0x2069);
}

void checkVisible(std::string_view out, bool lineFeedsKept) {
  const bool valid = forEachCodePoint(out, [&](uint32_t point) {
    if (point == '\n' && lineFeedsKept) return;
    check(!isForbidden(point), "an escaped text holds a control, separator or bidi character");
  });
  check(valid, "an escaped text is valid UTF-8");
}

void appendUtf8(std::string& out, uint32_t point) {
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | point >> 6);
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xE0 | point >> 12);
    out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | point >> 18);
    out += static_cast<char>(0x80 | (point >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
}

/// `count` upper-case hex digits at `at` of `text`, or nothing.
std::optional<uint32_t> upperHex(std::string_view text, size_t at, size_t count) {
  if (text.size() < at + count) return std::nullopt;
  uint32_t value = 0;
  for (size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      value = value * 16 + static_cast<uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      value = value * 16 + static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return value;
}

/// The bytes a quoted name stands for, read as a person would read it: the text between the
/// quotes, each escape written out (\" \\ \n \r \t \xNN \u{NNNN}); nothing when it is not one.
std::optional<std::string> unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  const std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '"') return std::nullopt;  // a quote inside is always escaped
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == body.size()) return std::nullopt;
    switch (body[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'x': {
        const auto byte = upperHex(body, i + 1, 2);
        if (!byte) return std::nullopt;
        out += static_cast<char>(*byte);
        i += 2;
        break;
      }
      case 'u': {
        if (body.substr(i + 1, 1) != "{" || body.substr(i + 6, 1) != "}") return std::nullopt;
        const auto point = upperHex(body, i + 2, 4);
        if (!point) return std::nullopt;
        appendUtf8(out, *point);
        i += 6;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

void checkEscaping(std::string_view input) {
  const std::string name = platform::text::escaped(input, Escape::kName);
  checkVisible(name, false);
  check(platform::text::escaped(name, Escape::kName) == name, "a name escaped twice changes");

  const std::string output = platform::text::escaped(input, Escape::kToolOutput);
  checkVisible(output, true);
  check(platform::text::escaped(output, Escape::kToolOutput) == output,
        "a tool's output escaped twice changes");
  check(output.find('\n') == std::string::npos || input.find('\n') != std::string_view::npos,
        "a line feed in a tool's output that the tool never wrote");

  const std::string quoted = platform::text::quoted(input);
  check(quoted == platform::text::escaped(input, Escape::kQuotedName), "quoted is kQuotedName");
  checkVisible(quoted, false);
  const auto back = unquote(quoted);
  check(back.has_value(), "a quoted name is not in the quoted form");
  check(*back == input, "a quoted name does not read back as what it quotes");

  const std::string valid = platform::text::validUtf8(input);
  check(isValidUtf8(valid), "validUtf8 gives valid UTF-8");
  check(!isValidUtf8(input) || valid == input, "validUtf8 changes valid UTF-8");
}

/// `text` with each run of ASCII digits written as its number: without leading zeros, "0" for
/// a run of zeros.
std::string numbersWritten(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] < '0' || text[i] > '9') {
      out += text[i++];
      continue;
    }
    size_t end = i;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    size_t first = i;
    while (first + 1 < end && text[first] == '0') ++first;
    out.append(text.substr(first, end - first));
    i = end;
  }
  return out;
}

int sign(std::strong_ordering order) { return order < 0 ? -1 : order > 0 ? 1 : 0; }

void checkOrder(std::string_view a, std::string_view b, std::string_view c) {
  const std::string_view texts[] = {a, b, c};
  int order[3][3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      order[i][j] = sign(platform::text::compareNumerically(texts[i], texts[j]));
    }
  }
  for (int i = 0; i < 3; ++i) {
    check(order[i][i] == 0, "a text is not equal to itself");
    for (int j = 0; j < 3; ++j) {
      check(order[i][j] == -order[j][i], "the order is not antisymmetric");
      const bool equal =
          platform::text::canonicallyEqual(numbersWritten(texts[i]), numbersWritten(texts[j]));
      check((order[i][j] == 0) == equal,
            "equal texts are not those canonically equal once their numbers are written alike");
      for (int k = 0; k < 3; ++k) {
        if (order[i][j] <= 0 && order[j][k] <= 0) {
          const bool strict = order[i][j] < 0 || order[j][k] < 0;
          check(strict ? order[i][k] < 0 : order[i][k] == 0, "the order is not transitive");
        }
      }
    }
  }
}

}  // namespace

/// A run of digits counts as its number: a digit 1 put before any run of `text` makes a number
/// larger than the run's, so the text comes later, whatever the run's digits are.
void checkNumbersCount(std::string_view text) {
  int runs = 0;
  for (size_t i = 0; i < text.size() && runs < 8; ++i) {
    if (text[i] < '0' || text[i] > '9' || (i > 0 && text[i - 1] >= '0' && text[i - 1] <= '9')) {
      continue;
    }
    ++runs;
    const std::string larger = std::string(text.substr(0, i)) + "1" + std::string(text.substr(i));
    check(platform::text::compareNumerically(larger, text) > 0 &&
              platform::text::compareNumerically(text, larger) < 0,
          "a digit put before a run of digits does not make the text come later");
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkEscaping(input);
  // Three texts to order: the first two bytes give the lengths of the first two.
  if (size >= 2) {
    const std::string_view rest = input.substr(2);
    const size_t first = std::min<size_t>(data[0], rest.size());
    const size_t second = std::min<size_t>(data[1], rest.size() - first);
    checkOrder(rest.substr(0, first), rest.substr(first, second), rest.substr(first + second));
    checkNumbersCount(rest.substr(0, first));
  }
  return 0;
}
