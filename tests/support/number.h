// Whole decimal numbers read from text (arguments, /proc files, a tracer's lines) that say so
// when the text is not one, unlike atoi.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace testsupport {

/// `text` read as a decimal number of type T, leading spaces passed over; nothing when the
/// rest is not one number in T's range.
template <typename T>
std::optional<T> parseNumber(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace testsupport
