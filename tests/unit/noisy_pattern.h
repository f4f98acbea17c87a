// The bytes noisy_child floods its outputs with, so that a test can check every one of them.
#pragma once

#include <cstddef>
#include <string>

namespace noisy {

/// Byte `i` of the flood on `stream` (1 standard output, 2 standard error). The two streams
/// differ, and the pattern has a period that no buffer size divides.
inline char floodByte(int stream, size_t i) {
  return static_cast<char>((i * (stream == 1 ? 7u : 13u) + i / 251u + static_cast<size_t>(stream)) %
                           256u);
}

inline std::string flood(int stream, size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = floodByte(stream, i);
  return out;
}

/// Raw bytes that are not UTF-8, written by "noisy_child bytes".
inline std::string rawOut() {
  static constexpr char bytes[] = "out \xFF\xFE lone \x80 cut \xE2\x82 nul \0 end\n";
  return std::string(bytes, sizeof bytes - 1);
}
inline std::string rawErr() {
  static constexpr char bytes[] = "err \xC0\xAF overlong \xED\xA0\x80 surrogate";
  return std::string(bytes, sizeof bytes - 1);
}

}  // namespace noisy
