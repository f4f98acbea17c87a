// The signature file of a bundle: writing it, and reading it from any bytes. The reader takes
// only the one spelling the writer makes, so that what it accepts it can write again byte for
// byte (the fuzz target checks that).
#include "platform/linux/code_resources_linux.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "platform/code_signature.h"

namespace platform::linux_host {
namespace {

constexpr std::string_view kHeader = "code-signature 1";
constexpr size_t kMaxPath = 4096;
constexpr size_t kMaxComponent = 255;
constexpr size_t kMaxTarget = 4095;
constexpr size_t kMaxIdentifier = 4096;

bool isPlain(unsigned char c) { return c > 0x20 && c < 0x7f && c != '%'; }

void appendEscaped(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (isPlain(c)) {
      out += ch;
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xf];
    }
  }
}

int hexValue(char c, bool upper) {
  if (c >= '0' && c <= '9') return c - '0';
  const char a = upper ? 'A' : 'a';
  if (c >= a && c <= a + 5) return c - a + 10;
  return -1;
}

/// The bytes an escaped field stands for; nothing unless it is spelled exactly as
/// appendEscaped spells it.
std::optional<std::string> unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    const auto c = static_cast<unsigned char>(field[i]);
    if (c != '%') {
      if (!isPlain(c)) return std::nullopt;
      out += field[i];
      continue;
    }
    if (field.size() - i < 3) return std::nullopt;
    const int high = hexValue(field[i + 1], true), low = hexValue(field[i + 2], true);
    if (high < 0 || low < 0) return std::nullopt;
    const auto byte = static_cast<unsigned char>(high << 4 | low);
    if (isPlain(byte)) return std::nullopt;  // escaped without need
    out += static_cast<char>(byte);
    i += 2;
  }
  return out;
}

template <size_t N>
bool parseHex(std::string_view field, std::array<uint8_t, N>& out) {
  if (field.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    const int high = hexValue(field[2 * i], false), low = hexValue(field[2 * i + 1], false);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

std::optional<uint32_t> parseMode(std::string_view field) {
  if (field.size() != 4) return std::nullopt;
  uint32_t mode = 0;
  for (const char c : field) {
    if (c < '0' || c > '7') return std::nullopt;
    mode = mode * 8 + static_cast<uint32_t>(c - '0');
  }
  return mode;
}

std::optional<uint64_t> parseSize(std::string_view field) {
  if (field.empty() || field.size() > 19 || (field.size() > 1 && field[0] == '0')) {
    return std::nullopt;
  }
  uint64_t size = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    size = size * 10 + static_cast<uint64_t>(c - '0');
  }
  if (size > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return size;
}

/// Why `path` cannot name an item, or nothing when it can.
const char* pathProblem(std::string_view path) {
  if (path.empty()) return "an empty path";
  if (path.size() > kMaxPath) return "a path too long";
  if (path.find('\0') != std::string_view::npos) return "a path with a NUL byte";
  if (path.starts_with(kSignatureFolder) &&
      (path.size() == kSignatureFolder.size() || path[kSignatureFolder.size()] == '/')) {
    return "the signature's own folder as an item";
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto part = path.substr(start, end - start);
    if (part.empty()) return "a path with an empty component";
    if (part == "." || part == "..") return "a path with a \".\" or \"..\" component";
    if (part.size() > kMaxComponent) return "a path component too long";
    start = end + 1;
  }
  return nullptr;
}

/// Splits `line` at single spaces; empty fields are kept, so a double space shows.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t space = line.find(' ', start);
    out.push_back(line.substr(start, space == std::string_view::npos ? space : space - start));
    if (space == std::string_view::npos) return out;
    start = space + 1;
  }
}

class Parser {
 public:
  explicit Parser(std::string_view bytes) : bytes_(bytes) {}

  Result<CodeResources> parse() {
    if (bytes_.size() > kMaxCodeResourcesSize) return fail("larger than any signature");
    if (bytes_.empty()) return fail("empty");
    CodeResources out;
    auto line = next();
    if (!line) return fail("cut short");
    if (*line != kHeader) return fail("not a code signature file");

    line = next();
    if (!line) return fail("cut short");
    auto f = fields(*line);
    if (f.size() != 2 || f[0] != "signer" || !parseHex(f[1], out.signer)) {
      return fail("no signer");
    }

    line = next();
    if (!line) return fail("cut short");
    f = fields(*line);
    if (f.size() != 2 || f[0] != "identifier") return fail("no identifier");
    auto identifier = unescape(f[1]);
    if (!identifier || identifier->size() > kMaxIdentifier) return fail("a malformed identifier");
    out.identifier = std::move(*identifier);

    // One item a line, less the signature's: sized at once, the list never holds twice the room
    // it needs while it grows, which for a large bundle is most of the check's memory. No more
    // than the rest could hold of the shortest item lines ("link 0644 a b"), whatever it is.
    const std::string_view rest = bytes_.substr(at_);
    constexpr size_t kShortestItemLine = 14;
    out.items.reserve(std::min(static_cast<size_t>(std::count(rest.begin(), rest.end(), '\n')),
                               rest.size() / kShortestItemLine));
    for (;;) {
      const size_t lineStart = at_;
      line = next();
      if (!line) return fail("cut short before its signature");
      f = fields(*line);
      if (f[0] == "signature") {
        if (f.size() != 2 || !parseHex(f[1], out.signature)) return fail("a malformed signature");
        if (at_ != bytes_.size()) return fail("bytes after the signature");
        out.signedSize = lineStart;
        return out;
      }
      SignedItem item;
      if (const char* problem = parseItem(f, item)) return fail(problem);
      if (!out.items.empty() && !(out.items.back().path < item.path)) {
        return fail(out.items.back().path == item.path ? "an item twice" : "items out of order");
      }
      const size_t slash = item.path.rfind('/');
      if (slash != std::string::npos) {
        const SignedItem* parent = out.find(std::string_view(item.path).substr(0, slash));
        if (!parent || parent->kind != ItemKind::folder) return fail("an item outside any folder");
      }
      out.items.push_back(std::move(item));
    }
  }

 private:
  /// Fills `item` from the fields of its line; says what is wrong otherwise.
  static const char* parseItem(const std::vector<std::string_view>& f, SignedItem& item) {
    size_t count = 0;
    if (f[0] == "folder") {
      item.kind = ItemKind::folder, count = 3;
    } else if (f[0] == "file") {
      item.kind = ItemKind::file, count = 5;
    } else if (f[0] == "link") {
      item.kind = ItemKind::link, count = 4;
    } else {
      return "an unknown record";
    }
    if (f.size() != count) return "an item with the wrong number of fields";
    const auto mode = parseMode(f[1]);
    if (!mode) return "an item with a malformed mode";
    item.mode = *mode;
    auto path = unescape(f[2]);
    if (!path) return "a malformed path";
    if (const char* problem = pathProblem(*path)) return problem;
    item.path = std::move(*path);
    if (item.kind == ItemKind::file) {
      const auto size = parseSize(f[3]);
      if (!size) return "a file with a malformed size";
      item.size = *size;
      if (!parseHex(f[4], item.digest)) return "a file with a malformed digest";
    } else if (item.kind == ItemKind::link) {
      auto target = unescape(f[3]);
      if (!target || target->empty() || target->size() > kMaxTarget ||
          target->find('\0') != std::string::npos) {
        return "a link with a malformed target";
      }
      item.target = std::move(*target);
    }
    return nullptr;
  }

  /// The next line without its "\n"; nothing when no whole line is left. Either way the
  /// line number is the one of that line from now on.
  std::optional<std::string_view> next() {
    ++lineNumber_;
    const size_t end = bytes_.find('\n', at_);
    if (end == std::string_view::npos) return std::nullopt;
    const auto line = bytes_.substr(at_, end - at_);
    at_ = end + 1;
    return line;
  }

  Error fail(const std::string& why) const {
    const std::string where = lineNumber_ > 0 ? "line " + std::to_string(lineNumber_) + ": " : "";
    return Error(SignatureErrc::garbled_signature,
                 quoteName(kCodeResourcesPath) + " (" + where + why + ")");
  }

  std::string_view bytes_;
  size_t at_ = 0;
  size_t lineNumber_ = 0;
};

}  // namespace

const SignedItem* CodeResources::find(std::string_view path) const {
  const auto it = std::lower_bound(
      items.begin(), items.end(), path,
      [](const SignedItem& item, std::string_view p) { return std::string_view(item.path) < p; });
  return it != items.end() && it->path == path ? &*it : nullptr;
}

std::string encodeSignedPart(const CodeResources& resources) {
  std::string out;
  out.reserve(128 + resources.items.size() * 128);
  out.append(kHeader).append("\nsigner ").append(toHex(resources.signer));
  out.append("\nidentifier ");
  appendEscaped(out, resources.identifier);
  out += '\n';
  char mode[8];
  for (const SignedItem& item : resources.items) {
    switch (item.kind) {
      case ItemKind::folder: out += "folder "; break;
      case ItemKind::file: out += "file "; break;
      case ItemKind::link: out += "link "; break;
    }
    std::snprintf(mode, sizeof mode, "%04o ", static_cast<unsigned>(item.mode & 07777));
    out += mode;
    appendEscaped(out, item.path);
    if (item.kind == ItemKind::file) {
      out.append(" ").append(std::to_string(item.size)).append(" ").append(toHex(item.digest));
    } else if (item.kind == ItemKind::link) {
      out += ' ';
      appendEscaped(out, item.target);
    }
    out += '\n';
  }
  return out;
}

std::string signCodeResources(CodeResources resources, const SigningKey& key) {
  resources.signer = key.publicKey();
  std::string out = encodeSignedPart(resources);
  const Signature signature = key.sign(out);
  out.append("signature ").append(toHex(signature)).append("\n");
  return out;
}

Result<CodeResources> parseCodeResources(std::string_view bytes) { return Parser(bytes).parse(); }

Result<CodeResources> readCodeResources(std::string_view bytes) {
  auto parsed = parseCodeResources(bytes);
  if (!parsed) return parsed;
  const CodeResources& resources = parsed.value();
  if (!signatureMatches(resources.signer, bytes.substr(0, resources.signedSize),
                        resources.signature)) {
    return Error(SignatureErrc::garbled_signature,
                 quoteName(kCodeResourcesPath) + " (its signature does not match its contents)");
  }
  return parsed;
}

}  // namespace platform::linux_host
