// A set of 64-bit hashes in one array: 8 to 16 bytes a member where a node-based set takes 40
// or more, which counts for a volume of tens of thousands of paths.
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
  size_t size() const { return count_; }

 private:
  /// The slot that holds `stored`, or the empty one where it would go.
  size_t slotOf(uint64_t stored) const;
  void grow();

  std::vector<uint64_t> slots_;  ///< 0 is an empty slot; a hash of 0 is stored as 1
  size_t count_ = 0;
  unsigned shift_ = 64;  ///< 64 less the bits of a slot's index
};

}  // namespace hdiutil
