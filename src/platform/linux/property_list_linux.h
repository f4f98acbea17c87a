// Property lists (XML or binary), read-only, with libplist. Private to the Linux platform layer
// and its tools (on macOS, CFPropertyList does this).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::linux_host {

/// A read-only view of one node of a PropertyList; valid while the list lives. A view of a
/// node that is missing, or of the wrong kind, answers nothing.
class PlistNode {
 public:
  explicit PlistNode(void* node = nullptr) : node_(node) {}
  bool exists() const { return node_ != nullptr; }
  bool isDictionary() const;
  bool isArray() const;
  /// The string value, when this is a string.
  std::optional<std::string> string() const;
  /// The value of a real, integer or boolean node.
  std::optional<double> number() const;
  /// The value at `key`, when this is a dictionary holding it.
  PlistNode operator[](const std::string& key) const;
  /// The number of items, when this is an array (0 otherwise).
  size_t size() const;
  /// The item at `index`, when this is an array holding it.
  PlistNode at(size_t index) const;

 private:
  void* node_;
};

/// A property list read from bytes or a file.
class PropertyList {
 public:
  /// The largest file read() takes. A real Info.plist is a few KB, one with hundreds of document
  /// types some hundred KB; 1 MiB is far above that, and a sixteenth of the updater's 16 MiB
  /// budget, whatever another account puts in a bundle (a sparse file of gigabytes costs no
  /// disk). The tree built from the bytes is bounded by the guard's node count.
  static constexpr size_t kMaxFileSize = size_t{1} << 20;

  /// Parses an XML or binary property list; `what` names it in the error.
  static Result<PropertyList> parse(std::string_view bytes, const std::string& what);
  /// Reads and parses the file at the absolute `path` inside the system root, every link on
  /// the way resolved inside the root, as read() does; `what` names it in the error. Fails as
  /// the open does (ENOENT, ELOOP, ...) and as read() does.
  static Result<PropertyList> load(std::string_view path, const std::string& what);
  /// Reads and parses the regular file open at `fd` from where it stands, at most `limit` bytes
  /// of it: a file larger than that, or one that grows past it while it is read, fails with
  /// EFBIG ("could not read <what> (larger than N KiB): File too large"); a folder with EISDIR,
  /// anything else that is not a regular file with EINVAL.
  static Result<PropertyList> read(int fd, const std::string& what, size_t limit = kMaxFileSize);

  PlistNode root() const { return PlistNode(root_.get()); }

 private:
  struct Free {
    void operator()(void* node) const;
  };
  explicit PropertyList(void* root) : root_(root) {}
  std::unique_ptr<void, Free> root_;
};

}  // namespace platform::linux_host
