// Bytes with no pattern that are the same on every run, for contents no code can guess.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace testsupport {

/// `size` bytes from a Mersenne twister seeded with `seed`.
inline std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

}  // namespace testsupport
