/*
 * Converts ids to and from hexadecimal text. ParseHexID handles the sign, leaves the digits to
 * ParseHexUint and then checks the signed range.
 */
#include "stats/tracer/detail/hex.h"

#include <limits>

#include <fmt/format.h>

#include "toolkit/hex_digit.h"

namespace dravik::tracer::detail {

std::string FormatHexID(std::int64_t value) {
  if (value >= 0) return fmt::format("{:x}", static_cast<std::uint64_t>(value));
  // The magnitude of the most negative value does not fit the signed type.
  return fmt::format("-{:x}", std::uint64_t{0} - static_cast<std::uint64_t>(value));
}

std::optional<std::uint64_t> ParseHexUint(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const int d = toolkit::HexDigitValue(c);
    // Tested before the shift, which would otherwise push the top digit out: sixteen f digits
    // pass, a seventeenth digit fails. Leading zeros do no harm.
    if (d < 0 || value > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
    value = (value << 4) | static_cast<std::uint64_t>(d);
  }
  return value;
}

std::optional<std::int64_t> ParseHexID(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A lone sign leaves an empty text, which ParseHexUint rejects.
  const auto magnitude = ParseHexUint(text);
  if (!magnitude) return std::nullopt;
  constexpr auto maxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (*magnitude > maxPositive) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
  }
  // The negative side reaches one further: -8000000000000000 is the lowest signed value.
  if (*magnitude > maxPositive + 1) return std::nullopt;
  return static_cast<std::int64_t>(std::uint64_t{0} - *magnitude);
}

}  // namespace dravik::tracer::detail
