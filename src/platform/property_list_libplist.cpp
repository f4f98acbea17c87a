// Property lists read with libplist.
#include "platform/property_list.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <vector>

namespace platform {
namespace {
plist_t raw(void* node) { return static_cast<plist_t>(node); }

// libplist parses and frees containers by recursion: a list nested deeper than any real one
// would exhaust the stack, so it is refused before libplist sees it.
constexpr size_t kMaxNesting = 512;

uint64_t bigEndian(std::string_view bytes, size_t at, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

/// Whether a binary property list is one libplist cannot be trusted with: containers nested
/// deeper than kMaxNesting, a container that holds itself, or more than kMaxNodes nodes once
/// shared objects are copied for each reference (as libplist does). What is malformed counts
/// as a leaf: libplist refuses it on its own.
bool binaryTooComplex(std::string_view b) {
  constexpr size_t kTrailer = 32;
  constexpr uint64_t kMaxNodes = 1 << 20;
  if (b.size() < 8 + kTrailer) return false;
  const size_t end = b.size() - kTrailer;
  const size_t offsetSize = static_cast<unsigned char>(b[end + 6]);
  const size_t refSize = static_cast<unsigned char>(b[end + 7]);
  const uint64_t count = bigEndian(b, end + 8, 8);
  const uint64_t top = bigEndian(b, end + 16, 8);
  const uint64_t table = bigEndian(b, end + 24, 8);
  if (offsetSize == 0 || offsetSize > 8 || refSize == 0 || refSize > 8) return false;
  if (table > end || count > (end - table) / offsetSize || top >= count) return false;

  struct Refs {
    size_t first = 0;
    uint64_t count = 0;
  };
  // The references a container holds; nothing for a leaf or a malformed object.
  const auto refsOf = [&](uint64_t index) -> std::optional<Refs> {
    const uint64_t offset = bigEndian(b, table + index * offsetSize, offsetSize);
    if (offset >= end) return std::nullopt;
    const auto marker = static_cast<unsigned char>(b[offset]);
    const unsigned kind = marker >> 4;
    if (kind != 0xA && kind != 0xC && kind != 0xD) return std::nullopt;
    uint64_t n = marker & 0x0F;
    size_t at = offset + 1;
    if (n == 0x0F) {
      if (at >= end) return std::nullopt;
      const auto intMarker = static_cast<unsigned char>(b[at]);
      const size_t length = size_t(1) << (intMarker & 0x0F);
      if ((intMarker >> 4) != 1 || length > 8 || at + 1 + length > end) return std::nullopt;
      n = bigEndian(b, at + 1, length);
      at += 1 + length;
    }
    if (kind == 0xD) {  // keys, then values
      if (n > std::numeric_limits<uint64_t>::max() / 2) return std::nullopt;
      n *= 2;
    }
    if (n > (end - at) / refSize) return std::nullopt;
    return Refs{at, n};
  };

  // Depth-first, each object measured once: its height and its node count as libplist would
  // build it.
  struct Measure {
    uint32_t nodes = 0;  // at most kMaxNodes + 1
    uint16_t height = 0;
    bool known = false;
    bool onPath = false;
  };
  struct Frame {
    uint64_t index;
    Refs refs;
    uint64_t next = 0;
    uint16_t height = 1;
    uint64_t nodes = 1;
  };
  std::vector<Measure> measured(count);
  std::vector<Frame> path;
  const auto refs = refsOf(top);
  if (!refs) return false;
  path.push_back({top, *refs});
  measured[top].onPath = true;
  while (!path.empty()) {
    Frame& frame = path.back();
    if (frame.next == frame.refs.count) {
      Measure& m = measured[frame.index];
      m = {static_cast<uint32_t>(frame.nodes), frame.height, true, false};
      path.pop_back();
      if (path.empty()) break;
      Frame& parent = path.back();
      parent.height = std::max<uint16_t>(parent.height, static_cast<uint16_t>(m.height + 1));
      parent.nodes = std::min(kMaxNodes + 1, parent.nodes + m.nodes);
      if (parent.height > kMaxNesting || parent.nodes > kMaxNodes) return true;
      continue;
    }
    const uint64_t child = bigEndian(b, frame.refs.first + frame.next * refSize, refSize);
    ++frame.next;
    uint16_t childHeight = 1;
    uint64_t childNodes = 1;
    if (child < count) {
      Measure& m = measured[child];
      if (m.onPath) return true;
      if (!m.known) {
        const auto childRefs = refsOf(child);
        if (childRefs) {
          if (path.size() >= kMaxNesting) return true;
          m.onPath = true;
          path.push_back({child, *childRefs});
          continue;
        }
        m = {1, 1, true, false};
      }
      childHeight = m.height;
      childNodes = m.nodes;
    }
    frame.height = std::max<uint16_t>(frame.height, static_cast<uint16_t>(childHeight + 1));
    frame.nodes = std::min(kMaxNodes + 1, frame.nodes + childNodes);
    if (frame.height > kMaxNesting || frame.nodes > kMaxNodes) return true;
  }
  return false;
}

/// Whether the elements of XML text nest deeper than kMaxNesting.
bool xmlNestsTooDeep(std::string_view x) {
  size_t depth = 0;
  size_t i = 0;
  const auto skipPast = [&](std::string_view closing, size_t from) {
    const size_t found = x.find(closing, from);
    return found == std::string_view::npos ? x.size() : found + closing.size();
  };
  while ((i = x.find('<', i)) != std::string_view::npos) {
    const std::string_view rest = x.substr(i);
    if (rest.substr(0, 4) == "<!--") {
      i = skipPast("-->", i + 4);
    } else if (rest.substr(0, 9) == "<![CDATA[") {
      i = skipPast("]]>", i + 9);
    } else if (rest.substr(0, 2) == "<?") {
      i = skipPast("?>", i + 2);
    } else if (rest.substr(0, 2) == "<!") {
      i = skipPast(">", i + 2);
    } else if (rest.substr(0, 2) == "</") {
      if (depth > 0) --depth;
      i = skipPast(">", i + 2);
    } else {
      size_t j = i + 1;
      char quote = 0;
      for (; j < x.size(); ++j) {
        const char c = x[j];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      if (j >= x.size()) return false;
      if (x[j - 1] != '/' && ++depth > kMaxNesting) return true;
      i = j + 1;
    }
  }
  return false;
}

bool nestsTooDeep(std::string_view bytes) {
  if (bytes.substr(0, 8) == "bplist00") return binaryTooComplex(bytes);
  return xmlNestsTooDeep(bytes);
}

}  // namespace

void PropertyList::Free::operator()(void* node) const { plist_free(raw(node)); }

bool PlistNode::isDictionary() const {
  return node_ && plist_get_node_type(raw(node_)) == PLIST_DICT;
}

bool PlistNode::isArray() const { return node_ && plist_get_node_type(raw(node_)) == PLIST_ARRAY; }

std::optional<std::string> PlistNode::string() const {
  if (!node_ || plist_get_node_type(raw(node_)) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* value = plist_get_string_ptr(raw(node_), &length);
  if (!value) return std::nullopt;
  return std::string(value, length);
}

std::optional<double> PlistNode::number() const {
  if (!node_) return std::nullopt;
  switch (plist_get_node_type(raw(node_))) {
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(raw(node_), &value);
      return value;
    }
    case PLIST_UINT: {
      uint64_t value = 0;
      plist_get_uint_val(raw(node_), &value);
      // Negative integers come back as their two's complement.
      return static_cast<double>(static_cast<int64_t>(value));
    }
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(raw(node_), &value);
      return value ? 1.0 : 0.0;
    }
    default:
      return std::nullopt;
  }
}

PlistNode PlistNode::operator[](const std::string& key) const {
  if (!isDictionary()) return PlistNode();
  return PlistNode(plist_dict_get_item(raw(node_), key.c_str()));
}

size_t PlistNode::size() const { return isArray() ? plist_array_get_size(raw(node_)) : 0; }

PlistNode PlistNode::at(size_t index) const {
  if (index >= size()) return PlistNode();
  return PlistNode(plist_array_get_item(raw(node_), static_cast<uint32_t>(index)));
}

Result<PropertyList> PropertyList::parse(std::string_view bytes, const std::string& what) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) {
    return Error::fromErrno(EINVAL, what + " is not a property list");
  }
  if (nestsTooDeep(bytes)) {
    return Error::fromErrno(EINVAL, what + " is nested too deeply or too large to be a property list");
  }
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (!root) return Error::fromErrno(EINVAL, what + " is not a property list");
  return PropertyList(root);
}

Result<PropertyList> PropertyList::load(const std::string& hostPath, const std::string& what) {
  // Only a regular file is read: a folder, a device or a pipe (which would block the open
  // without O_NONBLOCK) is refused.
  const int fd = ::open(hostPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno(errno, "could not read " + what);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return Error::fromErrno(err, "could not read " + what);
  }
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Error::fromErrno(err, "could not read " + what);
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return parse(bytes, what);
}

}  // namespace platform
