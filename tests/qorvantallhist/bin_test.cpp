/*
 * Checks how numbers are sorted into decimal bins and how bins behave once made. A bin keeps two
 * significant digits in val and a power of ten in exp, and stands for val / 10 * 10^exp: 1.5 is
 * (15, 0) and 0.02 is (20, -2). Two table-driven suites put doubles and scaled integers through
 * the setters, and plain tests build bins directly to check edges, order and the table of powers.
 * A val of 0 is the zero bin; any other val outside 10 to 99 in magnitude is invalid.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "qorvantallhist/bin.h"

namespace qorvantallhist {
namespace {

struct FloatCase {
  double value;
  int val;
  int exp;
};

class FloatBinTest : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatBinTest, LandsInBin) {
  const auto& c = GetParam();
  bin b;
  b.setFromFloat64(c.value);
  EXPECT_EQ(b.val, c.val) << c.value;
  EXPECT_EQ(b.exp, c.exp) << c.value;
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// Extra digits are dropped, as in 123.456 giving 12, but a value a hair under a power of ten, such
// as 999.9999999999999, must carry into the next exponent as (10, 3).
INSTANTIATE_TEST_SUITE_P(
    Values, FloatBinTest,
    ::testing::Values(FloatCase{1.5, 15, 0}, FloatCase{0.02, 20, -2}, FloatCase{-3.7, -37, 0},
                      FloatCase{123.456, 12, 2}, FloatCase{1000, 10, 3}, FloatCase{999.9999999999999, 10, 3},
                      FloatCase{99.99999999999999, 10, 2}, FloatCase{1e-128, 10, -128}, FloatCase{1e127, 10, 127},
                      FloatCase{9.99e127, 99, 127}, FloatCase{1.0, 10, 0}, FloatCase{-1.0, -10, 0},
                      // zero bin: zeros and values below the smallest bin
                      FloatCase{0.0, 0, 0}, FloatCase{-0.0, 0, 0}, FloatCase{1e-200, 0, 0}, FloatCase{5e-324, 0, 0},
                      // invalid bin: infinities, not-a-number and values past the largest bin
                      FloatCase{kInf, -1, 0}, FloatCase{-kInf, -1, 0},
                      FloatCase{std::numeric_limits<double>::quiet_NaN(), -1, 0}, FloatCase{1e200, -1, 0},
                      FloatCase{1e128, -1, 0}, FloatCase{-1e200, -1, 0},
                      // a value that rounds up to 1e128 is too large too, not zero
                      FloatCase{9.9999999999999999e127, -1, 0}));

// The number recorded is value * 10^scale, so 1500000000 at scale -9 is 1.5.
struct IntCase {
  std::int64_t value;
  int scale;
  int val;
  int exp;
};

class IntScaleBinTest : public ::testing::TestWithParam<IntCase> {};

TEST_P(IntScaleBinTest, LandsInBin) {
  const auto& c = GetParam();
  bin b;
  b.setFromIntScale(c.value, c.scale);
  EXPECT_EQ(b.val, c.val) << c.value << "e" << c.scale;
  EXPECT_EQ(b.exp, c.exp) << c.value << "e" << c.scale;
}

// 1e-129 is below the smallest bin and falls to zero, while 50e127 is 5e128 and invalid; the
// invalid val has the opposite sign to the input. The smallest int64 is tried because its negation
// does not fit the type.
INSTANTIATE_TEST_SUITE_P(
    Values, IntScaleBinTest,
    ::testing::Values(IntCase{1500000000, -9, 15, 0}, IntCase{5, -9, 50, -9}, IntCase{123456789, 0, 12, 8},
                      IntCase{99, 0, 99, 1}, IntCase{100, 0, 10, 2}, IntCase{0, 40, 0, 0}, IntCase{-37, -1, -37, 0},
                      IntCase{1, -129, 0, 0}, IntCase{5, 127, 50, 127}, IntCase{50, 127, -1, 0},
                      IntCase{-50, 127, 1, 0},
                      IntCase{std::numeric_limits<std::int64_t>::min(), 0, -92, 18},
                      IntCase{std::numeric_limits<std::int64_t>::max(), 0, 92, 18}));

TEST(BinArithmetic, EdgesWidthsAndMidpoints) {
  bin positive{1, 15, 0};
  EXPECT_DOUBLE_EQ(positive.value(), 1.5);
  EXPECT_DOUBLE_EQ(positive.left(), 1.5);
  EXPECT_DOUBLE_EQ(positive.binWidth(), 0.1);
  EXPECT_DOUBLE_EQ(positive.midpoint(), 1.55);

  bin negative{1, -15, 0};
  // A negative bin extends away from zero, so its left edge is value minus width: -1.5 - 0.1 =
  // -1.6.
  EXPECT_DOUBLE_EQ(negative.left(), -1.6);
  EXPECT_DOUBLE_EQ(negative.midpoint(), -1.55);

  // With val 0 the exponent must have no effect.
  bin zero{1, 0, 7};
  EXPECT_EQ(zero.value(), 0.0);
  EXPECT_EQ(zero.binWidth(), 0.0);
  EXPECT_EQ(zero.midpoint(), 0.0);

  for (bin invalid : {bin{1, -1, 0}, bin{1, 1, 0}, bin{1, -128, 3}, bin{1, 100, 0}}) {
    EXPECT_TRUE(std::isnan(invalid.value()));
    EXPECT_TRUE(std::isnan(invalid.binWidth()));
    EXPECT_TRUE(std::isnan(invalid.midpoint()));
    EXPECT_TRUE(std::isnan(invalid.left()));
  }
}

TEST(BinOrder, FollowsTheRealAxis) {
  // Ascending bin order; every bin must compare positive against each later one.
  const std::vector<bin> ascending = {{0, -99, 5}, {0, -10, 5}, {0, -99, 0}, {0, -10, 0}, {0, -99, -1},
                                      {0, 0, 0},   {0, 10, -1}, {0, 99, -1}, {0, 10, 0},  {0, 10, 5}};
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = i + 1; j < ascending.size(); ++j) {
      EXPECT_GT(ascending[i].compare(ascending[j]), 0) << i << " vs " << j;
      // The reverse comparison is checked too, since sorting needs the sign to flip when the
      // operands swap.
      EXPECT_LT(ascending[j].compare(ascending[i]), 0) << j << " vs " << i;
    }
  }
  EXPECT_EQ((bin{0, 0, 0}).compare(bin{0, 0, 9}), 0);
}

// The index is the exponent taken as an unsigned byte: 0 to 127 hold 1e0 to 1e127, and 128 to 255
// hold 1e-128 to 1e-1. Equality is exact, so an entry one bit off fails.
TEST(PowerOfTen, HoldsTheNearestDoubles) {
  EXPECT_EQ(powerOfTen[0], 1.0);
  EXPECT_EQ(powerOfTen[127], 1e127);
  EXPECT_EQ(powerOfTen[128], 1e-128);
  EXPECT_EQ(powerOfTen[255], 0.1);
  EXPECT_EQ(P(-2), 0.01);
}

}  // namespace
}  // namespace qorvantallhist
