// The guard in front of the property-list library on a Linux host.
#include "platform/linux/property_list_guard_linux.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace platform::linux_host {
namespace {

uint64_t bigEndian(std::string_view bytes, size_t at, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

/// The parts of a binary property list that lead to its objects.
class BinaryPlist {
 public:
  /// The references a container holds: `count` of them from byte `first`.
  struct Refs {
    size_t first = 0;
    uint64_t count = 0;
  };

  /// The list in `bytes`, or nothing when its trailer makes no sense (libplist refuses it).
  static std::optional<BinaryPlist> open(std::string_view bytes) {
    constexpr size_t kTrailer = 32;
    if (bytes.size() < 8 + kTrailer) return std::nullopt;
    BinaryPlist list(bytes, bytes.size() - kTrailer);
    const size_t end = list.end_;
    list.offsetSize_ = static_cast<unsigned char>(bytes[end + 6]);
    list.refSize_ = static_cast<unsigned char>(bytes[end + 7]);
    list.count_ = bigEndian(bytes, end + 8, 8);
    list.top_ = bigEndian(bytes, end + 16, 8);
    list.table_ = bigEndian(bytes, end + 24, 8);
    if (list.offsetSize_ == 0 || list.offsetSize_ > 8 || list.refSize_ == 0 || list.refSize_ > 8) {
      return std::nullopt;
    }
    if (list.table_ > end || list.count_ > (end - list.table_) / list.offsetSize_ ||
        list.top_ >= list.count_) {
      return std::nullopt;
    }
    return list;
  }

  uint64_t count() const { return count_; }
  uint64_t top() const { return top_; }

  /// The object that the reference at `refs.first + i` names.
  uint64_t ref(const Refs& refs, uint64_t i) const {
    return bigEndian(bytes_, refs.first + i * refSize_, refSize_);
  }

  /// The references the object `index` holds; nothing for a leaf or a malformed object.
  std::optional<Refs> refsOf(uint64_t index) const {
    const uint64_t offset = bigEndian(bytes_, table_ + index * offsetSize_, offsetSize_);
    if (offset >= end_) return std::nullopt;
    const auto marker = static_cast<unsigned char>(bytes_[offset]);
    const unsigned kind = marker >> 4;
    if (kind != 0xA && kind != 0xC && kind != 0xD) return std::nullopt;  // array, set, dict
    uint64_t n = marker & 0x0F;
    size_t at = offset + 1;
    if (n == 0x0F) {  // the count follows as an integer object
      if (at >= end_) return std::nullopt;
      const auto intMarker = static_cast<unsigned char>(bytes_[at]);
      const size_t length = size_t(1) << (intMarker & 0x0F);
      if ((intMarker >> 4) != 1 || length > 8 || at + 1 + length > end_) return std::nullopt;
      n = bigEndian(bytes_, at + 1, length);
      at += 1 + length;
    }
    if (kind == 0xD) {  // keys, then values
      if (n > std::numeric_limits<uint64_t>::max() / 2) return std::nullopt;
      n *= 2;
    }
    if (n > (end_ - at) / refSize_) return std::nullopt;
    return Refs{at, n};
  }

 private:
  BinaryPlist(std::string_view bytes, size_t end) : bytes_(bytes), end_(end) {}

  std::string_view bytes_;
  size_t end_;
  size_t offsetSize_ = 0;
  size_t refSize_ = 0;
  uint64_t count_ = 0;
  uint64_t top_ = 0;
  uint64_t table_ = 0;
};

/// Measures a binary list depth first, each object once: its height and its node count as
/// libplist would build it, stopping as soon as either passes the limits.
class BinaryMeasure {
 public:
  explicit BinaryMeasure(const BinaryPlist& list) : list_(list), measured_(list.count()) {}

  bool tooComplex() {
    const auto refs = list_.refsOf(list_.top());
    if (!refs) return false;
    path_.push_back({list_.top(), *refs});
    measured_[list_.top()].onPath = true;
    while (!path_.empty()) {
      Frame& frame = path_.back();
      if (frame.next == frame.refs.count) {
        if (finishTop()) return true;
        continue;
      }
      const uint64_t child = list_.ref(frame.refs, frame.next++);
      const auto step = visit(child);
      if (step == Step::kTooComplex) return true;
    }
    return false;
  }

 private:
  struct Measure {
    uint32_t nodes = 0;  // at most kMaxPlistNodes + 1
    uint16_t height = 0;
    bool known = false;
    bool onPath = false;
  };
  struct Frame {
    uint64_t index;
    BinaryPlist::Refs refs;
    uint64_t next = 0;
    uint16_t height = 1;
    uint64_t nodes = 1;
  };
  enum class Step { kCounted, kDescended, kTooComplex };

  /// Adds a child of `height` and `nodes` to `frame`; true when that passes the limits.
  static bool add(Frame& frame, uint16_t height, uint64_t nodes) {
    frame.height = std::max<uint16_t>(frame.height, static_cast<uint16_t>(height + 1));
    frame.nodes = std::min<uint64_t>(kMaxPlistNodes + 1, frame.nodes + nodes);
    return frame.height > kMaxPlistNesting || frame.nodes > kMaxPlistNodes;
  }

  /// Records the measure of the finished top frame and adds it to its parent.
  bool finishTop() {
    const Frame done = path_.back();
    path_.pop_back();
    Measure& m = measured_[done.index];
    m = {static_cast<uint32_t>(done.nodes), done.height, true, false};
    return !path_.empty() && add(path_.back(), m.height, m.nodes);
  }

  /// Counts the object `child` of the top frame, or descends into it when it is a container
  /// not measured yet.
  Step visit(uint64_t child) {
    uint16_t height = 1;
    uint64_t nodes = 1;
    if (child < list_.count()) {
      Measure& m = measured_[child];
      if (m.onPath) return Step::kTooComplex;  // a container that holds itself
      if (!m.known) {
        if (const auto refs = list_.refsOf(child)) {
          if (path_.size() >= kMaxPlistNesting) return Step::kTooComplex;
          m.onPath = true;
          path_.push_back({child, *refs});
          return Step::kDescended;
        }
        m = {1, 1, true, false};
      }
      height = m.height;
      nodes = m.nodes;
    }
    return add(path_.back(), height, nodes) ? Step::kTooComplex : Step::kCounted;
  }

  const BinaryPlist& list_;
  std::vector<Measure> measured_;
  std::vector<Frame> path_;
};

bool binaryTooComplex(std::string_view bytes) {
  const auto list = BinaryPlist::open(bytes);
  return list && BinaryMeasure(*list).tooComplex();
}

/// Where the markup construct starting at `i` ("<!--", "<![CDATA[", "<?", "<!") ends, or
/// nothing when it is an element's tag.
std::optional<size_t> skipSpecial(std::string_view x, size_t i) {
  const auto skipPast = [&](std::string_view closing, size_t from) {
    const size_t found = x.find(closing, from);
    return found == std::string_view::npos ? x.size() : found + closing.size();
  };
  const std::string_view rest = x.substr(i);
  if (rest.substr(0, 4) == "<!--") return skipPast("-->", i + 4);
  if (rest.substr(0, 9) == "<![CDATA[") return skipPast("]]>", i + 9);
  if (rest.substr(0, 2) == "<?") return skipPast("?>", i + 2);
  if (rest.substr(0, 2) == "<!") return skipPast(">", i + 2);
  return std::nullopt;
}

/// The index of the '>' that ends the tag starting at `i`, past quoted attribute values;
/// x.size() when it never ends.
size_t tagEnd(std::string_view x, size_t i) {
  char quote = 0;
  for (size_t j = i + 1; j < x.size(); ++j) {
    const char c = x[j];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return j;
    }
  }
  return x.size();
}

/// Whether the elements of XML text nest deeper than kMaxPlistNesting, or are more than
/// kMaxPlistNodes (each element is at most one node; the one of <plist> is none).
bool xmlTooComplex(std::string_view x) {
  size_t depth = 0;
  size_t elements = 0;
  size_t i = 0;
  while ((i = x.find('<', i)) != std::string_view::npos) {
    if (const auto past = skipSpecial(x, i)) {
      i = *past;
      continue;
    }
    if (x.substr(i, 2) == "</") {  // a closing tag ends at the first '>', as a parser sees it
      if (depth > 0) --depth;
      const size_t end = x.find('>', i + 2);
      i = end == std::string_view::npos ? x.size() : end + 1;
      continue;
    }
    const size_t end = tagEnd(x, i);
    if (end >= x.size()) return false;
    if (++elements > kMaxPlistNodes + 1) return true;
    if (x[end - 1] != '/' && ++depth > kMaxPlistNesting) return true;
    i = end + 1;
  }
  return false;
}

}  // namespace

bool tooComplexForLibplist(std::string_view bytes) {
  if (bytes.substr(0, 8) == "bplist00") return binaryTooComplex(bytes);
  return xmlTooComplex(bytes);
}

}  // namespace platform::linux_host
