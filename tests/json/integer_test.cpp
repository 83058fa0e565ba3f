/*
 * Reads JSON values as 32-bit and 64-bit integers and checks which ones convert. A single table
 * drives everything: each row holds an input and its four expected results, and the loop makes the
 * four matching calls. An empty optional means the value was refused for its range, its fraction
 * or its kind.
 */
#include "json/integer.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace dravik::json {
namespace {

constexpr auto none = std::nullopt;

TEST(JSONInteger, RangesAndFractions) {
  struct Case {
    const char* name;
    Value in;
    // The refused pair is for the default call and the truncated pair for Fraction::Truncated. By
    // default even 3.0 gives nothing, so a float is turned down whatever its value.
    std::optional<std::int32_t> refused32, truncated32;
    std::optional<std::int64_t> refused64, truncated64;
  } cases[] = {
      {"small", 42, 42, 42, 42, 42},
      {"negative", -7, -7, -7, -7, -7},
      {"int32 max", 2147483647, 2147483647, 2147483647, 2147483647, 2147483647},
      {"int32 min", -2147483648LL, -2147483647 - 1, -2147483647 - 1, -2147483648LL, -2147483648LL},
      {"above int32", 2147483648LL, none, none, 2147483648LL, 2147483648LL},
      {"below int32", -2147483649LL, none, none, -2147483649LL, -2147483649LL},
      {"int64 max unsigned", 9223372036854775807ULL, none, none, INT64_MAX, INT64_MAX},
      {"above int64", 9223372036854775808ULL, none, none, none, none},
      {"uint64 max", 18446744073709551615ULL, none, none, none, none},
      {"fraction", 2.9, none, 2, none, 2},
      {"negative fraction", -2.9, none, -2, none, -2},
      {"whole float", 3.0, none, 3, none, 3},
      {"float cut into int32 min", -2147483648.5, none, -2147483647 - 1, none, -2147483648LL},
      {"float above int32", 2147483648.0, none, none, none, 2147483648LL},
      {"2^63 as float", 9223372036854775808.0, none, none, none, none},
      {"-2^63 as float", -9223372036854775808.0, none, none, none, INT64_MIN},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), none, none, none, none},
      {"infinity", std::numeric_limits<double>::infinity(), none, none, none, none},
      {"text", "5", none, none, none, none},
      {"flag", true, none, none, none, none},
      {"null", nullptr, none, none, none, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IntegerOf<std::int32_t>(c.in), c.refused32);
    // The range applies to the number after the cut: -2147483648.5 becomes -2147483648 and just
    // fits, while 2147483648.0 is one too large for 32 bits.
    EXPECT_EQ(IntegerOf<std::int32_t>(c.in, Fraction::Truncated), c.truncated32);
    EXPECT_EQ(IntegerOf<std::int64_t>(c.in), c.refused64);
    EXPECT_EQ(IntegerOf<std::int64_t>(c.in, Fraction::Truncated), c.truncated64);
  }
}

}  // namespace
}  // namespace dravik::json
