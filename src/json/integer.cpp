/*
 * Reads a JSON number as a 32-bit or 64-bit integer, with its own range check for each of the
 * three forms in which the document model holds numbers. The unsigned form is tested first,
 * because is_number_integer is true for it as well.
 */
#include "json/integer.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace dravik::json {

template <class Int>
std::optional<Int> IntegerOf(const Value& value, Fraction fraction) {
  constexpr auto lo = std::numeric_limits<Int>::min();
  constexpr auto hi = std::numeric_limits<Int>::max();
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(hi)) return std::nullopt;
    return static_cast<Int>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < lo || n > hi) return std::nullopt;
    return static_cast<Int>(n);
  }
  if (!value.is_number_float() || fraction == Fraction::Refused) return std::nullopt;
  const double d = std::trunc(value.get<double>());
  // -2^31 and -2^63 are exact doubles, and so is the bound just above the range; NaN fails both.
  const double limit = std::ldexp(1.0, std::numeric_limits<Int>::digits);
  // Tested before the cast, which is undefined for a double out of range. For 32 bits the limit is
  // 2147483648: 2147483647.9 was cut to 2147483647 and passes, 2147483648.0 gives none.
  if (!(d >= -limit && d < limit)) return std::nullopt;
  return static_cast<Int>(d);
}

template std::optional<std::int32_t> IntegerOf<std::int32_t>(const Value&, Fraction);
template std::optional<std::int64_t> IntegerOf<std::int64_t>(const Value&, Fraction);

}  // namespace dravik::json
