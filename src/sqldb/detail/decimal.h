/*
 * Small text helpers for numbers, blanks and letter case that work on ASCII and ignore the locale.
 */
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace dravik::sqldb::detail {

// A signed 64-bit integer in plain decimal: an optional "+" or "-" and digits, nothing else.
inline std::optional<std::int64_t> parseDecimal(std::string_view text) {
  // from_chars takes a "-" but no "+", so the plus is removed here; without the second test "+-5"
  // would pass as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects trailing text such as "12a" as well as values beyond 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The result is a view into the argument's storage and must not outlive it.
inline std::string_view trimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// Bytes outside A to Z, UTF-8 sequences among them, stay as they are.
inline std::string toLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace dravik::sqldb::detail
