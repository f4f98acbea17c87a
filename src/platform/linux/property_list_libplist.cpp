// Property lists read with libplist.
#include "platform/linux/property_list_linux.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/linux/open_flags_linux.h"
#include "platform/linux/property_list_guard_linux.h"
#include "platform/linux/sysroot_linux.h"
#include "platform/posix/file_descriptor.h"

namespace platform::linux_host {
namespace {

plist_t raw(void* node) { return static_cast<plist_t>(node); }

/// How an error names a size limit: "1 MiB", "64 KiB", "100 bytes".
std::string sizeText(size_t bytes) {
  if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0) {
    return std::to_string(bytes >> 20) + " MiB";
  }
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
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
    default: return std::nullopt;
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
    return Error(Errc::not_a_property_list, what);
  }
  if (linux_host::tooComplexForLibplist(bytes)) return Error(Errc::too_complex, what);
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (!root) return Error(Errc::not_a_property_list, what);
  return PropertyList(root);
}

Result<PropertyList> PropertyList::load(std::string_view path, const std::string& what) {
  // O_NONBLOCK: a pipe put there must not hold the open up; read() refuses it.
  const auto file = sysroot::open(path, kOpenFileThroughLink);
  if (!file) return Error(file.error().code(), "could not read " + what);
  return read(file.value().get(), what);
}

Result<PropertyList> PropertyList::read(int fd, const std::string& what, size_t limit) {
  // Only a regular file is read: a folder, a device or a pipe is refused.
  const auto failure = [&](int err) { return Error::fromErrno(err, "could not read " + what); };
  const auto tooLarge = [&] {
    return Error::fromErrno(EFBIG,
                            "could not read " + what + " (larger than " + sizeText(limit) + ")");
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failure(errno);
  if (!S_ISREG(st.st_mode)) return failure(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  if (static_cast<uint64_t>(st.st_size) > limit) return tooLarge();
  // The size is only what it was: the file can grow while it is read, so the reads stop one
  // byte past the limit.
  std::string bytes(std::min<size_t>(static_cast<size_t>(st.st_size), limit) + 1, '\0');
  size_t size = 0;
  for (;;) {
    if (size == bytes.size()) {
      if (size > limit) return tooLarge();
      bytes.resize(std::min(limit + 1, std::max(2 * size, size_t{64} * 1024)));
    }
    const ssize_t n = posix::retryOnInterrupt(
        [&] { return ::read(fd, bytes.data() + size, bytes.size() - size); });
    if (n == 0) break;
    if (n < 0) return failure(errno);
    size += static_cast<size_t>(n);
  }
  bytes.resize(size);
  return parse(bytes, what);
}

}  // namespace platform::linux_host
