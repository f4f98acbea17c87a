// The guard in front of the property-list library on a Linux host: libplist parses and frees
// containers by recursion and copies shared objects for every reference, so a hostile list
// could exhaust the stack or the memory. Private to the Linux platform layer.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::linux_host {

/// Deeper nesting than any real property list has.
inline constexpr size_t kMaxPlistNesting = 512;
/// More nodes than any real property list has (a large Info.plist has a few thousand), once
/// shared objects are copied for each reference. libplist takes some 100 bytes a node, so the
/// tree stays within some 7 MiB, below the updater's 16 MiB budget: a file within
/// PropertyList::kMaxFileSize could otherwise stand for 15 times its size in XML, 100 times in
/// binary.
inline constexpr size_t kMaxPlistNodes = size_t(1) << 16;

/// Whether `bytes` hold a property list that libplist cannot be trusted with: containers
/// nested deeper than kMaxPlistNesting, a binary container that holds itself, or more than
/// kMaxPlistNodes nodes (in XML, elements). What is malformed counts as a leaf: libplist
/// refuses it on its own.
bool tooComplexForLibplist(std::string_view bytes);

}  // namespace platform::linux_host
