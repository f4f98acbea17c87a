// A set of hashes in one array of 32-bit slots: 4 to 8 bytes a member where a node-based set
// takes 40 or more, which counts for a volume of tens of thousands of paths. Each hash is kept
// as 32 bits of it, so a hash may seem to be a member when another with the same 32 bits is:
// only for uses where that costs no more than time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hdiutil {

/// Open addressing with linear probing, the array at most three quarters full.
class HashSet {
 public:
  bool contains(uint64_t hash) const;
  void insert(uint64_t hash);
  /// The members, those that share their 32 bits counted once.
  size_t size() const { return count_; }

 private:
  /// The slot that holds `value`, or the empty one where it would go.
  size_t slotOf(uint32_t value) const;
  void grow();

  std::vector<uint32_t> slots_;  ///< 0 is an empty slot; a value of 0 is kept as 1
  size_t count_ = 0;
  unsigned shift_ = 32;  ///< 32 less the bits of a slot's index
};

}  // namespace hdiutil
