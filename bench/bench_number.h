// Numbers read from the text the benchmark handles (its arguments, /proc files, its starter's
// reports, a tracer's lines) that say so when there is none, unlike atoi and atof.
#pragma once

#include <charconv>
#include <cstddef>
#include <optional>
#include <string_view>
#include <system_error>

namespace bench {

/// The decimal number of type T at the start of `text`, after any spaces or tabs; `text` is
/// left at what follows it. Nothing, and `text` as it was, when no number of T's range is there.
template <typename T>
std::optional<T> takeNumber(std::string_view& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text.data() + first, text.data() + text.size(), value);
  if (error != std::errc()) return std::nullopt;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return value;
}

/// `text` read whole as one decimal number of type T; nothing when it is anything else.
template <typename T>
std::optional<T> wholeNumber(std::string_view text) {
  const auto value = takeNumber<T>(text);
  if (!value || !text.empty()) return std::nullopt;
  return value;
}

}  // namespace bench
