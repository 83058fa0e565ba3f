// The whole number a JSON value holds, checked against the range of the type it is read into:
// the readers of request bodies and stored documents share one rule for it.
#pragma once

#include <cstdint>
#include <optional>

#include "json/json.h"

namespace dravik::json {

// What becomes of a number written with a fraction or an exponent (2.5, 3.0, 1e3).
enum class Fraction {
  Refused,    // only numbers written as integers are read
  Truncated,  // cut toward zero first; the cut value must then fit
};

// None for a value that is no number, a number outside the type's range (unsigned numbers above
// the signed range included), NaN or infinity, or a fraction that is refused.
template <class Int>
std::optional<Int> IntegerOf(const Value& value, Fraction fraction = Fraction::Refused);

extern template std::optional<std::int32_t> IntegerOf<std::int32_t>(const Value&, Fraction);
extern template std::optional<std::int64_t> IntegerOf<std::int64_t>(const Value&, Fraction);

}  // namespace dravik::json
