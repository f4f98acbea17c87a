// The set of hashes (see hash_set.h).
#include "hash_set.h"

namespace hdiutil {
namespace {

constexpr unsigned kFirstBits = 10;
constexpr size_t kFirstSize = size_t{1} << kFirstBits;

/// The 32 bits of `hash` that are kept, never 0.
uint32_t kept(uint64_t hash) {
  const auto value = static_cast<uint32_t>(hash ^ (hash >> 32));
  return value == 0 ? 1 : value;
}

}  // namespace

size_t HashSet::slotOf(uint32_t value) const {
  // The size is a power of two; the top bits of a multiplicative step spread values whose low
  // bits are alike.
  const size_t mask = slots_.size() - 1;
  size_t slot = static_cast<uint32_t>(value * 0x9e3779b9u) >> shift_;
  while (slots_[slot] != 0 && slots_[slot] != value) slot = (slot + 1) & mask;
  return slot;
}

bool HashSet::contains(uint64_t hash) const {
  return !slots_.empty() && slots_[slotOf(kept(hash))] != 0;
}

void HashSet::insert(uint64_t hash) {
  if (4 * (count_ + 1) > 3 * slots_.size()) grow();
  const uint32_t value = kept(hash);
  uint32_t& slot = slots_[slotOf(value)];
  if (slot == 0) {
    slot = value;
    ++count_;
  }
}

void HashSet::grow() {
  std::vector<uint32_t> old(slots_.empty() ? kFirstSize : 2 * slots_.size(), 0);
  old.swap(slots_);
  shift_ = slots_.size() == kFirstSize ? 32 - kFirstBits : shift_ - 1;
  for (const uint32_t value : old) {
    if (value != 0) slots_[slotOf(value)] = value;
  }
}

}  // namespace hdiutil
