// The signature file of a bundle: writing it, and reading it from any bytes in a stream. The
// reader takes only the one spelling the writer makes, so that what it accepts it can write
// again byte for byte (the fuzz target checks that).
#include "platform/linux/code_resources_linux.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/code_signature.h"
#include "platform/posix/file_descriptor.h"

namespace platform::linux_host {
namespace {

constexpr std::string_view kHeaderVersion1 = "code-signature 1";
constexpr std::string_view kHeaderVersion2 = "code-signature 2";
/// What a version-2 signature signs before the digest: fixed, so that the signature of a
/// digest can never stand for a version-1 file that happens to hold those 32 bytes.
constexpr std::string_view kVersion2Context = "code-signature 2 sha256:";
constexpr std::string_view kSignatureField = "signature ";
constexpr size_t kSignatureLineSize = kSignatureField.size() + 2 * sizeof(Signature) + 1;
constexpr size_t kMaxPath = 4096;
constexpr size_t kMaxComponent = 255;
constexpr size_t kMaxTarget = 4095;
constexpr size_t kMaxIdentifier = 4096;
/// The first three lines fit here (an identifier of 4,096 bytes, each escaped, and some).
constexpr size_t kHeaderWindow = size_t{16} * 1024;
/// The reading buffer; the longest well-formed item line (a link of the longest path and
/// target, every byte escaped) is some 24 KiB.
constexpr size_t kBufferSize = size_t{64} * 1024;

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

/// The bytes an escaped field stands for, into `out`; false unless it is spelled exactly as
/// appendEscaped spells it.
bool unescapeInto(std::string_view field, std::string& out) {
  out.clear();
  for (size_t i = 0; i < field.size(); ++i) {
    const auto c = static_cast<unsigned char>(field[i]);
    if (c != '%') {
      if (!isPlain(c)) return false;
      out += field[i];
      continue;
    }
    if (field.size() - i < 3) return false;
    const int high = hexValue(field[i + 1], true), low = hexValue(field[i + 2], true);
    if (high < 0 || low < 0) return false;
    const auto byte = static_cast<unsigned char>(high << 4 | low);
    if (isPlain(byte)) return false;  // escaped without need
    out += static_cast<char>(byte);
    i += 2;
  }
  return true;
}

std::optional<std::string> unescape(std::string_view field) {
  std::string out;
  if (!unescapeInto(field, out)) return std::nullopt;
  return out;
}

/// The value of each lower-case hex digit, -1 for every other byte.
constexpr std::array<int, 256> kLowerHex = [] {
  std::array<int, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  }
  return table;
}();

template <size_t N>
bool parseHex(std::string_view field, std::array<uint8_t, N>& out) {
  if (field.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    const int high = kLowerHex[static_cast<unsigned char>(field[2 * i])];
    const int low = kLowerHex[static_cast<unsigned char>(field[2 * i + 1])];
    if ((high | low) < 0) return false;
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

/// The fields of a line, split at single spaces; empty fields are kept, so a double space
/// shows. More than any record has are not split further (the count tells).
struct Fields {
  static constexpr size_t kMost = 6;
  std::array<std::string_view, kMost> at;
  size_t count = 0;
  size_t size() const { return count; }
  std::string_view operator[](size_t i) const { return at[i]; }
};

Fields fields(std::string_view line) {
  Fields out;
  size_t start = 0;
  for (;;) {
    const size_t space = line.find(' ', start);
    if (space == std::string_view::npos || out.count + 1 == Fields::kMost) {
      out.at[out.count++] = line.substr(start);
      if (space != std::string_view::npos) ++out.count;  // one too many: never a record's
      return out;
    }
    out.at[out.count++] = line.substr(start, space - start);
    start = space + 1;
  }
}

/// Fills `item` from the fields of its line; says what is wrong otherwise.
const char* parseItem(const Fields& f, SignedItem& item) {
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
  if (!unescapeInto(f[2], item.path)) return "a malformed path";
  if (const char* problem = pathProblem(item.path)) return problem;
  item.size = 0;
  item.digest = {};
  item.target.clear();
  if (item.kind == ItemKind::file) {
    const auto size = parseSize(f[3]);
    if (!size) return "a file with a malformed size";
    item.size = *size;
    if (!parseHex(f[4], item.digest)) return "a file with a malformed digest";
  } else if (item.kind == ItemKind::link) {
    if (!unescapeInto(f[3], item.target) || item.target.empty() ||
        item.target.size() > kMaxTarget || item.target.find('\0') != std::string::npos) {
      return "a link with a malformed target";
    }
  }
  return nullptr;
}

/// True when `path` lies in the folder whose path is the first `length` bytes of `before` (a
/// path that sorts before it): it starts with them and then ends or goes on with a byte that
/// sorts no later than "/". Those are the paths from the folder to the end of what it holds,
/// which is why the folders an item can lie in form one nested chain in path order.
bool liesIn(std::string_view path, std::string_view before, size_t length) {
  return path.size() >= length && path.compare(0, length, before.substr(0, length)) == 0 &&
         (path.size() == length || static_cast<unsigned char>(path[length]) <= '/');
}

}  // namespace

// -- sources --------------------------------------------------------------------------------

ssize_t FileSignatureSource::read(uint64_t offset, char* to, size_t count) const {
  return posix::retryOnInterrupt(
      [&] { return ::pread(fd_, to, count, static_cast<off_t>(offset)); });
}

ssize_t MemorySignatureSource::read(uint64_t offset, char* to, size_t count) const {
  if (offset >= bytes_.size()) return 0;
  const size_t n = std::min<size_t>(count, bytes_.size() - static_cast<size_t>(offset));
  std::memcpy(to, bytes_.data() + offset, n);
  return static_cast<ssize_t>(n);
}

// -- writing --------------------------------------------------------------------------------

std::string encodeSignedPart(const CodeResources& resources) {
  std::string out;
  out.reserve(128 + resources.items.size() * 128);
  out.append(resources.version == 1 ? kHeaderVersion1 : kHeaderVersion2);
  out.append("\nsigner ").append(toHex(resources.signer));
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

std::string signatureLine(int version, std::string_view signedPart, const SigningKey& key) {
  Signature signature{};
  if (version == 1) {
    signature = key.sign(signedPart);
  } else {
    const Sha256Digest digest = sha256(signedPart);
    std::string message(kVersion2Context);
    message.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    signature = key.sign(message);
  }
  return std::string(kSignatureField) + toHex(signature) + "\n";
}

std::string signCodeResources(CodeResources resources, const SigningKey& key) {
  resources.signer = key.publicKey();
  std::string out = encodeSignedPart(resources);
  out += signatureLine(resources.version, out, key);
  return out;
}

// -- reading --------------------------------------------------------------------------------

/// The lines of a part of the source, read a buffer at a time, every byte read hashed once.
class CodeResourcesReader::Lines {
 public:
  enum class Status { line, end, too_long, failed, cut_short };

  Lines(const SignatureSource& source, uint64_t from, uint64_t to, Sha256& hash)
      : source_(source), hash_(hash), buffer_(new char[kBufferSize]), offset_(from), to_(to) {}

  /// The next line, without its "\n", into `line`; it stays valid until the next call.
  Status next(std::string_view& line) {
    for (;;) {
      const char* start = buffer_.get() + begin_;
      if (const void* newline = std::memchr(start, '\n', end_ - begin_)) {
        const size_t length = static_cast<size_t>(static_cast<const char*>(newline) - start);
        line = std::string_view(start, length);
        begin_ += length + 1;
        return Status::line;
      }
      if (offset_ == to_) return begin_ == end_ ? Status::end : Status::cut_short;
      std::memmove(buffer_.get(), start, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      if (end_ == kBufferSize) return Status::too_long;
      if (const Status read = fill(); read != Status::line) return read;
    }
  }

  /// Reads and hashes the rest of the part.
  Status drain() {
    begin_ = end_ = 0;
    while (offset_ < to_) {
      if (const Status read = fill(); read != Status::line) return read;
      begin_ = end_ = 0;
    }
    return Status::end;
  }

  int error() const { return error_; }

 private:
  Status fill() {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kBufferSize - end_, to_ - offset_));
    const ssize_t n = source_.read(offset_, buffer_.get() + end_, want);
    if (n < 0) {
      error_ = errno;
      return Status::failed;
    }
    if (n == 0) return Status::cut_short;  // shorter than when it was opened
    hash_.update(buffer_.get() + end_, static_cast<size_t>(n));
    end_ += static_cast<size_t>(n);
    offset_ += static_cast<uint64_t>(n);
    return Status::line;
  }

  const SignatureSource& source_;
  Sha256& hash_;
  std::unique_ptr<char[]> buffer_;
  size_t begin_ = 0, end_ = 0;  ///< what the buffer holds that is not taken yet
  uint64_t offset_, to_;        ///< the next byte to read, and the end of the part
  int error_ = 0;
};

CodeResourcesReader::CodeResourcesReader(const SignatureSource& source, Trust trust)
    : source_(source), trust_(trust) {}

CodeResourcesReader::~CodeResourcesReader() = default;

Error CodeResourcesReader::fail(const std::string& why) const {
  return Error(SignatureErrc::garbled_signature, quoteName(kCodeResourcesPath) + " (" + why + ")");
}

Error CodeResourcesReader::failAt(size_t line, const std::string& why) const {
  return fail("line " + std::to_string(line) + ": " + why);
}

Result<> CodeResourcesReader::readAll(uint64_t offset, char* to, size_t count) const {
  while (count > 0) {
    const ssize_t n = source_.read(offset, to, count);
    if (n < 0) {
      return Error(SignatureErrc::unreadable_signature,
                   quoteName(kCodeResourcesPath) + " (" + std::strerror(errno) + ")");
    }
    if (n == 0) return fail("changed while it was read");
    offset += static_cast<uint64_t>(n);
    to += n;
    count -= static_cast<size_t>(n);
  }
  return {};
}

Result<> CodeResourcesReader::open() {
  const uint64_t size = source_.size();
  if (size > kMaxCodeResourcesSize) return fail("larger than any signature");
  if (size == 0) return fail("empty");

  std::string window(static_cast<size_t>(std::min<uint64_t>(size, kHeaderWindow)), '\0');
  if (auto read = readAll(0, window.data(), window.size()); !read) return read;
  size_t at = 0, lineNumber = 0;
  // A header line longer than the window is taken as it is there: no such line is well-formed.
  const auto next = [&]() -> std::optional<std::string_view> {
    ++lineNumber;
    size_t end = window.find('\n', at);
    if (end == std::string::npos) {
      if (window.size() == size) return std::nullopt;
      end = window.size();
    }
    const auto line = std::string_view(window).substr(at, end - at);
    at = std::min(end + 1, window.size());
    return line;
  };

  auto line = next();
  if (!line) return failAt(lineNumber, "cut short");
  if (*line == kHeaderVersion1) {
    version_ = 1;
  } else if (*line == kHeaderVersion2) {
    version_ = 2;
  } else {
    return failAt(lineNumber, "not a code signature file");
  }
  line = next();
  if (!line) return failAt(lineNumber, "cut short");
  auto f = fields(*line);
  if (f.size() != 2 || f[0] != "signer" || !parseHex(f[1], signer_)) {
    return failAt(lineNumber, "no signer");
  }
  line = next();
  if (!line) return failAt(lineNumber, "cut short");
  f = fields(*line);
  if (f.size() != 2 || f[0] != "identifier") return failAt(lineNumber, "no identifier");
  auto identifier = unescape(f[1]);
  if (!identifier || identifier->size() > kMaxIdentifier) {
    return failAt(lineNumber, "a malformed identifier");
  }
  identifier_ = std::move(*identifier);
  window.resize(at);
  header_ = std::move(window);

  // The signature is the file's last line, after the header.
  if (size < header_.size() + kSignatureLineSize) return fail("no signature line at its end");
  std::string tail(kSignatureLineSize + 1, '\0');
  if (auto read = readAll(size - tail.size(), tail.data(), tail.size()); !read) return read;
  const std::string_view last = std::string_view(tail).substr(1);
  if (tail[0] != '\n' || last.back() != '\n' || !last.starts_with(kSignatureField)) {
    return fail("no signature line at its end");
  }
  if (!parseHex(last.substr(kSignatureField.size(), last.size() - kSignatureField.size() - 1),
                signature_)) {
    return fail("a malformed signature line at its end");
  }
  signedSize_ = size - kSignatureLineSize;
  return {};
}

Result<> CodeResourcesReader::checkSignature() {
  Sha256 hash;
  bool matches = false;
  if (version_ == 1) {
    if (signedSize_ > kMaxVersion1SignedSize) {
      return Error(SignatureErrc::unreadable_signature,
                   quoteName(kCodeResourcesPath) +
                       " (version 1, larger than 4 MiB to check: sign the bundle again)");
    }
    std::string bytes(static_cast<size_t>(signedSize_), '\0');
    if (auto read = readAll(0, bytes.data(), bytes.size()); !read) return read;
    if (!bytes.starts_with(header_)) return fail("changed while it was read");
    hash.update(bytes.data(), bytes.size());
    matches = signatureMatches(signer_, bytes, signature_);
    checkedDigest_ = hash.finish();
  } else {
    const std::unique_ptr<char[]> buffer(new char[kBufferSize]);
    for (uint64_t offset = 0; offset < signedSize_;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kBufferSize, signedSize_ - offset));
      if (auto read = readAll(offset, buffer.get(), n); !read) return read;
      // The header's fields were taken from an earlier read: they must be what is signed.
      if (offset < header_.size()) {
        const size_t overlap = std::min<size_t>(n, header_.size() - static_cast<size_t>(offset));
        if (std::memcmp(buffer.get(), header_.data() + offset, overlap) != 0) {
          return fail("changed while it was read");
        }
      }
      hash.update(buffer.get(), n);
      offset += n;
    }
    checkedDigest_ = hash.finish();
    std::string message(kVersion2Context);
    message.append(reinterpret_cast<const char*>(checkedDigest_.data()), checkedDigest_.size());
    matches = signatureMatches(signer_, message, signature_);
  }
  if (!matches) return fail("its signature does not match its contents");
  checked_ = true;
  return {};
}

Result<> CodeResourcesReader::endOfItems() {
  ended_ = true;
  const Sha256Digest digest = rehash_->finish();
  if (checked_ && digest != checkedDigest_) endFailure_ = fail("changed while it was read");
  if (endFailure_) return *endFailure_;
  return {};
}

Result<bool> CodeResourcesReader::next(SignedItem& item) {
  if (endFailure_) return *endFailure_;
  if (itemFailure_) return *itemFailure_;
  if (ended_) return false;
  if (trust_ == Trust::checked && !checked_) {
    return fail("its items read before its signature was checked");
  }
  if (!lines_) {
    rehash_ = std::make_unique<Sha256>();
    rehash_->update(header_.data(), header_.size());
    lines_ = std::make_unique<Lines>(source_, header_.size(), signedSize_, *rehash_);
    lineNumber_ = 3;
  }
  // The first failure stands for every later call: the lines after it are not items.
  const auto failed = [&](Error error) {
    itemFailure_ = error;
    return error;
  };
  std::string_view line;
  ++lineNumber_;
  switch (lines_->next(line)) {
    case Lines::Status::line: break;
    case Lines::Status::end: {
      if (auto ended = endOfItems(); !ended) return ended.error();
      return false;
    }
    case Lines::Status::too_long: return failed(failAt(lineNumber_, "a line too long"));
    case Lines::Status::cut_short:
      return failed(failAt(lineNumber_, "cut short before its signature"));
    case Lines::Status::failed:
      return failed(
          Error(SignatureErrc::unreadable_signature,
                quoteName(kCodeResourcesPath) + " (" + std::strerror(lines_->error()) + ")"));
  }
  if (const char* problem = parseItem(fields(line), item)) {
    return failed(failAt(lineNumber_, problem));
  }
  if (!(previous_ < item.path)) {
    return failed(
        failAt(lineNumber_, previous_ == item.path ? "an item twice" : "items out of order"));
  }
  // The folders the item lies in are those of the one before it that it still lies in.
  while (!folders_.empty() && !liesIn(item.path, previous_, folders_.back())) folders_.pop_back();
  const size_t slash = item.path.rfind('/');
  if (slash != std::string::npos &&
      std::find(folders_.begin(), folders_.end(), slash) == folders_.end()) {
    return failed(failAt(lineNumber_, "an item outside any folder"));
  }
  if (item.kind == ItemKind::folder) folders_.push_back(static_cast<uint16_t>(item.path.size()));
  previous_ = item.path;
  return true;
}

Result<> CodeResourcesReader::finish() {
  if (endFailure_) return *endFailure_;
  if (ended_) return {};
  // The rest is read as items, so that a file the reader cannot take fails the same however far
  // its caller read; what is left after a failure is only hashed, as a change of the file
  // tells more than what it made of the lines.
  if (!itemFailure_ && (trust_ == Trust::unchecked || checked_)) {
    SignedItem item;
    for (;;) {
      const auto more = next(item);
      if (more && !more.value()) return {};
      if (!more && !itemFailure_) return more.error();  // the end found the file changed
      if (!more) break;
    }
  }
  if (!lines_) {
    rehash_ = std::make_unique<Sha256>();
    rehash_->update(header_.data(), header_.size());
    lines_ = std::make_unique<Lines>(source_, header_.size(), signedSize_, *rehash_);
  }
  switch (lines_->drain()) {
    case Lines::Status::failed:
      return Error(SignatureErrc::unreadable_signature,
                   quoteName(kCodeResourcesPath) + " (" + std::strerror(lines_->error()) + ")");
    case Lines::Status::end: {
      if (auto ended = endOfItems(); !ended) return ended;
      if (itemFailure_) return *itemFailure_;
      return {};
    }
    default: return fail("changed while it was read");
  }
}

namespace {

Result<CodeResources> readWhole(std::string_view bytes, bool check) {
  const MemorySignatureSource source(bytes);
  CodeResourcesReader reader(
      source, check ? CodeResourcesReader::Trust::checked : CodeResourcesReader::Trust::unchecked);
  if (auto opened = reader.open(); !opened) return opened.error();
  if (check) {
    if (auto checked = reader.checkSignature(); !checked) return checked.error();
  }
  CodeResources out;
  out.version = reader.version();
  out.signer = reader.signer();
  out.identifier = reader.identifier();
  out.signature = reader.signature();
  out.signedSize = static_cast<size_t>(reader.signedSize());
  for (;;) {
    SignedItem item;
    const auto more = reader.next(item);
    if (!more) return more.error();
    if (!more.value()) return out;
    out.items.push_back(std::move(item));
  }
}

}  // namespace

Result<CodeResources> parseCodeResources(std::string_view bytes) { return readWhole(bytes, false); }

Result<CodeResources> readCodeResources(std::string_view bytes) { return readWhole(bytes, true); }

}  // namespace platform::linux_host
