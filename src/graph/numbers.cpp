/*
 * Turns JSON values into int64 numbers or decimal texts, and words the complaint about a text that
 * does not parse. getInt64Interface tries the value's kinds in turn and builds its refusal with
 * printed. The two complaint functions do no parsing themselves, so a caller uses them after its
 * own parse has failed.
 */
#include "graph/numbers.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "graph/graph.h"
#include "toolkit/json_text.h"
#include "toolkit/parse_number.h"

namespace dravik::graph {
namespace {

// One leading sign is allowed, so "-12" passes while "-" and an empty text fail.
bool decimalDigits(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string intParseError(std::string_view text, int bits) {
  (void)bits;
  // The parse has already failed, so a text of digits alone must have been too large:
  // 9223372036854775808 is out of range, while 12x is invalid syntax.
  return fmt::format("parsing \"{}\": {}", text, decimalDigits(text) ? "value out of range" : "invalid syntax");
}

std::string floatParseError(std::string_view text) { return fmt::format("parsing \"{}\": invalid syntax", text); }

std::string printed(const json::Value& value) {
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return toolkit::JSONDefaultText(value);
}

std::string plainDecimal(double value) {
  // The shortest round-trip digits, then written out without an exponent.
  std::string s = fmt::format("{}", value);
  const auto e = s.find_first_of("eE");
  if (e == std::string::npos) return s;
  const int exp = std::stoi(s.substr(e + 1));
  std::string mant = s.substr(0, e);
  bool neg = false;
  if (!mant.empty() && mant.front() == '-') {
    neg = true;
    mant.erase(0, 1);
  }
  std::string digits;
  int intLen = 0;
  const auto dot = mant.find('.');
  if (dot == std::string::npos) {
    digits = mant;
    intLen = static_cast<int>(mant.size());
  } else {
    digits = mant.substr(0, dot) + mant.substr(dot + 1);
    intLen = static_cast<int>(dot);
  }
  // Where the decimal point falls in digits once the exponent is applied. 1.5e-07 gives digits 15
  // and point -6, so six zeros go between "0." and 15; 1e+20 gives point 21, so 20 zeros follow
  // the 1.
  const int point = intLen + exp;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return neg ? "-" + out : out;
}

errors::Result<std::int64_t> getInt64Interface(const json::Value& value) {
  const auto refuse = [&value]() {
    return std::unexpected(
        errors::New(errors::ErrInvalidValue, printed(value) + " cannot be converted to int64"));
  };
  if (value.is_string()) {
    auto n = toolkit::ParseDecimalInt64(value.get<std::string>());
    if (!n) return refuse();
    return *n;
  }
  // Unsigned comes before is_number_integer, which is also true of unsigned values; there, a
  // number above 9223372036854775807 would turn negative instead of being refused.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return refuse();
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    auto n = toolkit::JSONTruncatedInt64(value);
    if (!n) return refuse();
    return *n;
  }
  return refuse();
}

}  // namespace dravik::graph
