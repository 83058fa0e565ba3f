/*
 * Turns setting and request texts into numbers and flags, giving none unless the whole text fits
 * the expected form. ParseInt is written by hand because it handles base prefixes and underscores,
 * and it collects an unsigned magnitude before applying the sign. The decimal and float readers
 * lean on std::from_chars and check that it consumed everything.
 */
#include "toolkit/parse_number.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace dravik::toolkit {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  // Larger than any base in use, so the caller's d >= base test refuses the character.
  return 99;
}

}  // namespace

std::optional<std::int64_t> ParseInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;

  int base = 10;
  // A base prefix counts as a digit, so "0x_1f" is allowed but "_1" is not.
  bool afterDigit = false;
  if (text.size() >= 2 && text[0] == '0' && (lower(text[1]) == 'x' || lower(text[1]) == 'o' || lower(text[1]) == 'b')) {
    base = lower(text[1]) == 'x' ? 16 : lower(text[1]) == 'o' ? 8 : 2;
    text.remove_prefix(2);
    afterDigit = true;
    if (text.empty()) return std::nullopt;
  } else if (text.size() >= 2 && text[0] == '0') {
    // A leading zero selects octal: "010" is 8 and "08" is refused.
    base = 8;
    text.remove_prefix(1);
    afterDigit = true;
  }

  std::uint64_t magnitude = 0;
  // A negative number may reach 2^63, one further than a positive one.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  bool sawDigit = false;
  bool lastUnderscore = false;
  for (char c : text) {
    if (c == '_') {
      // An underscore needs a digit or base prefix right before it. Clearing the flag refuses
      // "1__2", and lastUnderscore refuses "1_" after the loop.
      if (!afterDigit) return std::nullopt;
      afterDigit = false;
      lastUnderscore = true;
      continue;
    }
    int d = digitValue(c);
    if (d >= base) return std::nullopt;
    // Rearranged so that nothing overflows. For a positive decimal, 922337203685477580 may still
    // take a 7, but with an 8 the quotient drops to 922337203685477579 and the text is refused.
    if (magnitude > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return std::nullopt;
    magnitude = magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    afterDigit = true;
    lastUnderscore = false;
    sawDigit = true;
  }
  if (lastUnderscore) return std::nullopt;
  // "0" alone was taken as an octal prefix with no digits after it.
  if (!sawDigit && !(base == 8 && afterDigit)) return std::nullopt;
  if (negative) {
    // 2^63 cannot be converted to int64_t and then negated, so the minimum is returned directly.
    if (magnitude == (std::uint64_t{1} << 63)) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
  }
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> ParseIntLenient(std::string_view text) {
  auto dot = text.rfind('.');
  // At least one zero must follow the point. "20.5" keeps its point and is then refused by
  // ParseInt.
  if (dot != std::string_view::npos && dot + 1 < text.size() &&
      text.find_first_not_of('0', dot + 1) == std::string_view::npos) {
    text = text.substr(0, dot);
  }
  return ParseInt(text);
}

namespace {

template <class Int>
std::optional<Int> parseDecimal(std::string_view text) {
  // from_chars accepts a leading '-' but no '+'.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  Int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // ec reports a value outside Int, which is what sets the 32-bit and 64-bit readers apart; the
  // end test refuses leftovers, as in "12a".
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::int32_t> ParseDecimalInt32(std::string_view text) { return parseDecimal<std::int32_t>(text); }

std::optional<std::int64_t> ParseDecimalInt64(std::string_view text) { return parseDecimal<std::int64_t>(text); }

std::optional<double> ParseFloat(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // With the plus gone, from_chars would read "+-1" as -1.
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  // from_chars would accept a hexadecimal significand after "0x" only with chars_format::hex, and
  // the general format takes exactly the decimal, exponent and inf/nan spellings we want.
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  return std::nullopt;
}

std::int32_t TruncateToInt32(double value) {
  const double t = std::trunc(value);
  // Written as a negated range test so that NaN, which fails every comparison, lands here too.
  // Testing after truncation lets 2147483647.9 through as 2147483647.
  if (!(t >= -2147483648.0 && t <= 2147483647.0)) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(t);
}

}  // namespace dravik::toolkit
