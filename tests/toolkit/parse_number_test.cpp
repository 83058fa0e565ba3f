/*
 * Checks the strict parsers for integers, floating numbers and booleans. They return an optional,
 * so a malformed or out-of-range text gives an empty result instead of a partial value or a
 * clamped one. The integer parsers differ in what they allow: one reads base prefixes and
 * separators, a lenient form also drops zero fractions, and the decimal forms take plain digits
 * with one sign.
 */
#include "toolkit/parse_number.h"

#include <gtest/gtest.h>

#include <limits>

namespace dravik::toolkit {
namespace {

struct IntCase {
  const char* text;
  std::optional<std::int64_t> want;
};

// A leading zero alone selects octal, so "010" is 8 and "08" is refused. An underscore must stand
// between digits or between a prefix and a digit: "0x_1f" is 31, while "_1", "1_" and "1__0" fail.
// Spaces are not trimmed.
TEST(ParseIntTest, BasePrefixesSeparatorsAndRange) {
  const IntCase cases[] = {
      {"0", 0},
      {"42", 42},
      {"-42", -42},
      {"+7", 7},
      {"010", 8},
      {"0o10", 8},
      {"0O10", 8},
      {"0x10", 16},
      {"0XfF", 255},
      {"0b101", 5},
      {"-0x10", -16},
      {"1_000", 1000},
      {"0x_1f", 31},
      {"0_10", 8},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"08", std::nullopt},
      {"1.5", std::nullopt},
      {"20.0", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"0x", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1__0", std::nullopt},
      {"0b2", std::nullopt},
      {"12ms", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt(c.text), c.want) << c.text;
}

// The fraction goes only if digits precede the point and at least one zero, and nothing else,
// follows it; "20." and ".0" therefore fail. What remains still follows the prefix rules, so
// "0x10.0" is 16.
TEST(ParseIntTest, LenientDropsOnlyZeroFractions) {
  const IntCase cases[] = {
      {"20.0", 20}, {"20.000", 20}, {"-3.0", -3}, {"0x10.0", 16}, {"20.", std::nullopt},
      {"20.5", std::nullopt}, {"1.50", std::nullopt}, {".0", std::nullopt}, {"7", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIntLenient(c.text), c.want) << c.text;
}

TEST(ParseIntTest, DecimalInt32) {
  EXPECT_EQ(ParseDecimalInt32("12"), 12);
  EXPECT_EQ(ParseDecimalInt32("-34"), -34);
  EXPECT_EQ(ParseDecimalInt32("+5"), 5);
  // 2147483647 is 2^31 - 1; the next number must be refused, not wrapped to a negative one.
  EXPECT_EQ(ParseDecimalInt32("2147483647"), 2147483647);
  EXPECT_EQ(ParseDecimalInt32("2147483648"), std::nullopt);
  EXPECT_EQ(ParseDecimalInt32("0x10"), std::nullopt);
  EXPECT_EQ(ParseDecimalInt32("x"), std::nullopt);
  EXPECT_EQ(ParseDecimalInt32(""), std::nullopt);
  EXPECT_EQ(ParseDecimalInt32("++1"), std::nullopt);
}

// One plus sign is accepted, but a second must not slip through once the first has been taken off.
TEST(ParseIntTest, DecimalInt64) {
  EXPECT_EQ(ParseDecimalInt64("+1714564800"), 1714564800);
  EXPECT_EQ(ParseDecimalInt64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(ParseDecimalInt64("9223372036854775808"), std::nullopt);
  EXPECT_EQ(ParseDecimalInt64("++1"), std::nullopt);
  EXPECT_EQ(ParseDecimalInt64("1 "), std::nullopt);
  EXPECT_EQ(ParseDecimalInt64(""), std::nullopt);
}

// Doubles are compared exactly here, so the parser has to arrive at the same nearest value as the
// compiler does for the literal.
TEST(ParseFloatTest, DecimalAndExponentForms) {
  EXPECT_EQ(ParseFloat("0.25"), 0.25);
  EXPECT_EQ(ParseFloat("1e3"), 1000.0);
  EXPECT_EQ(ParseFloat("-1.5E-2"), -0.015);
  EXPECT_EQ(ParseFloat("+.5"), 0.5);
  EXPECT_EQ(ParseFloat("7"), 7.0);
  // The word is accepted as a value while the overflowing 1e999 is refused, so a caller that needs
  // a finite number has to test for it.
  EXPECT_TRUE(ParseFloat("inf").has_value());
  EXPECT_EQ(ParseFloat(""), std::nullopt);
  EXPECT_EQ(ParseFloat("1e999"), std::nullopt);
  EXPECT_EQ(ParseFloat("0.25 "), std::nullopt);
  EXPECT_EQ(ParseFloat("1,5"), std::nullopt);
  EXPECT_EQ(ParseFloat("+-1"), std::nullopt);
  EXPECT_EQ(ParseFloat("1_0"), std::nullopt);
}

TEST(ParseBoolTest, OnlyTheKnownSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  // An empty optional does not equal false, so these checks also fail if a spelling is refused.
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(f), false) << f;
  for (const char* n : {"yes", "on", "no", "off", " true", "tRUE", "", "2"}) EXPECT_EQ(ParseBool(n), std::nullopt) << n;
}

}  // namespace
}  // namespace dravik::toolkit
