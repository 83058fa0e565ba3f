/*
 * Turns numbers into histogram bins and bins back into numbers. The two setters reduce a double or
 * a scaled integer to a two-digit mantissa and a decimal exponent, and leave the bin's count
 * alone. Input too small for the exponent range becomes the zero bin, while input that fits no bin
 * gets a mantissa of 1 or -1, which isInvalid recognises. The readers work back through P and
 * powerOfTen, and answer not-a-number for an invalid bin so that it shows up in any sum built on
 * them.
 */
#include "qorvantallhist/bin.h"

#include <cmath>
#include <limits>

namespace qorvantallhist {

// Literals are rounded to the nearest double by the compiler, which a computed power would not be.
const std::array<double, 256> powerOfTen = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7,
    1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
    1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22, 1e23,
    1e24, 1e25, 1e26, 1e27, 1e28, 1e29, 1e30, 1e31,
    1e32, 1e33, 1e34, 1e35, 1e36, 1e37, 1e38, 1e39,
    1e40, 1e41, 1e42, 1e43, 1e44, 1e45, 1e46, 1e47,
    1e48, 1e49, 1e50, 1e51, 1e52, 1e53, 1e54, 1e55,
    1e56, 1e57, 1e58, 1e59, 1e60, 1e61, 1e62, 1e63,
    1e64, 1e65, 1e66, 1e67, 1e68, 1e69, 1e70, 1e71,
    1e72, 1e73, 1e74, 1e75, 1e76, 1e77, 1e78, 1e79,
    1e80, 1e81, 1e82, 1e83, 1e84, 1e85, 1e86, 1e87,
    1e88, 1e89, 1e90, 1e91, 1e92, 1e93, 1e94, 1e95,
    1e96, 1e97, 1e98, 1e99, 1e100, 1e101, 1e102, 1e103,
    1e104, 1e105, 1e106, 1e107, 1e108, 1e109, 1e110, 1e111,
    1e112, 1e113, 1e114, 1e115, 1e116, 1e117, 1e118, 1e119,
    1e120, 1e121, 1e122, 1e123, 1e124, 1e125, 1e126, 1e127,
    1e-128, 1e-127, 1e-126, 1e-125, 1e-124, 1e-123, 1e-122, 1e-121,
    1e-120, 1e-119, 1e-118, 1e-117, 1e-116, 1e-115, 1e-114, 1e-113,
    1e-112, 1e-111, 1e-110, 1e-109, 1e-108, 1e-107, 1e-106, 1e-105,
    1e-104, 1e-103, 1e-102, 1e-101, 1e-100, 1e-99, 1e-98, 1e-97,
    1e-96, 1e-95, 1e-94, 1e-93, 1e-92, 1e-91, 1e-90, 1e-89,
    1e-88, 1e-87, 1e-86, 1e-85, 1e-84, 1e-83, 1e-82, 1e-81,
    1e-80, 1e-79, 1e-78, 1e-77, 1e-76, 1e-75, 1e-74, 1e-73,
    1e-72, 1e-71, 1e-70, 1e-69, 1e-68, 1e-67, 1e-66, 1e-65,
    1e-64, 1e-63, 1e-62, 1e-61, 1e-60, 1e-59, 1e-58, 1e-57,
    1e-56, 1e-55, 1e-54, 1e-53, 1e-52, 1e-51, 1e-50, 1e-49,
    1e-48, 1e-47, 1e-46, 1e-45, 1e-44, 1e-43, 1e-42, 1e-41,
    1e-40, 1e-39, 1e-38, 1e-37, 1e-36, 1e-35, 1e-34, 1e-33,
    1e-32, 1e-31, 1e-30, 1e-29, 1e-28, 1e-27, 1e-26, 1e-25,
    1e-24, 1e-23, 1e-22, 1e-21, 1e-20, 1e-19, 1e-18, 1e-17,
    1e-16, 1e-15, 1e-14, 1e-13, 1e-12, 1e-11, 1e-10, 1e-9,
    1e-8, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1,
};

namespace {
// 1 / ln 10, which turns a natural logarithm into a decimal one.
constexpr double kInvLn10 = 0.4342944819032518;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// Finds the decade from the logarithm, divides it out and keeps two digits: 1.57 gives e = 0, then
// floor(15.7) = 15, so the bin is (15, 0). Digits are cut toward zero, so -1.57 lands in (-15, 0).
bin& bin::setFromFloat64(double d) {
  if (std::isinf(d) || std::isnan(d)) {
    val = -1;
    exp = 0;
    return *this;
  }
  if (d == 0.0) {
    val = 0;
    exp = 0;
    return *this;
  }
  const double magnitudeOfD = std::fabs(d);
  const double e = std::floor(std::log(magnitudeOfD) * kInvLn10);
  // Magnitudes below 1e-128 count as zero and lose their sign. The test has to precede the cast to
  // int and the table look-up, whose index covers only -128 to 127.
  if (e < -128.0) {
    val = 0;
    exp = 0;
    return *this;
  }
  if (e > 127.0) {
    val = -1;
    exp = 0;
    return *this;
  }
  int newExp = static_cast<int>(e);
  // The small addend keeps a quotient that division left just under a whole number in its own bin:
  // 22.99999999999999 becomes 23, not 22. The cast to an unsigned byte matches the table's layout,
  // where exponent -1 sits at index 255.
  const double mantissa = std::floor(magnitudeOfD / powerOfTen[static_cast<std::uint8_t>(newExp)] * 10.0 + 1e-13);
  // The mantissa is at most a little above 100 here; anything else is a value we cannot place.
  if (!(mantissa >= 0.0 && mantissa <= 127.0)) {
    val = -1;
    exp = 0;
    return *this;
  }
  int newVal = static_cast<int>(mantissa);
  if (std::signbit(d)) newVal = -newVal;
  // A mantissa of 100 means the decade was taken one too low. If the logarithm of 1000 came out
  // just under 3, e would be 2 and the mantissa 100; this step turns that into 10 with exponent 3.
  if (newVal == 100 || newVal == -100) {
    if (newExp == 127) {
      // Rounds up to 1e128, past the largest bin: out of range like any other too large value.
      val = -1;
      exp = 0;
      return *this;
    }
    newVal /= 10;
    newExp += 1;
  }
  if (newVal == 0) newExp = 0;
  const bin b{count, static_cast<std::int8_t>(newVal), static_cast<std::int8_t>(newExp)};
  // Mantissas of 1 to 9 or 101 to 127 pass the wider range check above but are not two digits, so
  // they end as the invalid bin here.
  if (b.val != 0 && !b.isValid()) {
    val = -1;
    exp = 0;
    return *this;
  }
  val = b.val;
  exp = b.exp;
  return *this;
}

// Works in integers throughout, so no rounding enters. With value 1234 and scale 0, s starts at 1,
// cut becomes 2, m becomes 12 and s becomes 3, giving (12, 3), the bin that starts at 1200.
bin& bin::setFromIntScale(std::int64_t value, int scale) {
  if (value == 0) {
    val = 0;
    exp = 0;
    return *this;
  }
  // Unsigned so that the most negative value has a magnitude too.
  std::uint64_t m = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  // The mantissa is read as d.d, so a two-digit m already stands for one power of ten more than
  // scale says. The sum is made in 64 bits because scale may be the largest int.
  std::int64_t s = static_cast<std::int64_t>(scale) + 1;
  // A single digit is widened to two: 7 at scale 0 becomes 70 with exponent 0, which is 7.0.
  if (m < 10) {
    m *= 10;
    s = scale;
  }
  if (m >= 100) {
    // One division by the right power of ten cuts the same digits as dividing by 10 repeatedly.
    static constexpr std::uint64_t kPow10[] = {1ULL,
                                               10ULL,
                                               100ULL,
                                               1000ULL,
                                               10000ULL,
                                               100000ULL,
                                               1000000ULL,
                                               10000000ULL,
                                               100000000ULL,
                                               1000000000ULL,
                                               10000000000ULL,
                                               100000000000ULL,
                                               1000000000000ULL,
                                               10000000000000ULL,
                                               100000000000000ULL,
                                               1000000000000000ULL,
                                               10000000000000000ULL,
                                               100000000000000000ULL,
                                               1000000000000000000ULL,
                                               10000000000000000000ULL};
    // Stops at the cut that leaves exactly two digits. The bound on the index matters because the
    // table ends at 10^19.
    int cut = 1;
    while (cut + 2 < 20 && m >= kPow10[cut + 2]) ++cut;
    m /= kPow10[cut];
    s += cut;
  }
  if (s < -128) {
    val = 0;
    exp = 0;
    return *this;
  }
  // Both 1 and -1 are invalid mantissas. Here a negative value gets 1 and a positive one -1, so
  // the two overflow directions occupy different bins.
  if (s > 127) {
    val = value > 0 ? -1 : 1;
    exp = 0;
    return *this;
  }
  val = static_cast<std::int8_t>(value < 0 ? -static_cast<int>(m) : static_cast<int>(m));
  exp = static_cast<std::int8_t>(s);
  return *this;
}

// Gives the edge nearer to zero: (15, 0) is 1.5 and (-37, 0) is -3.7.
double bin::value() const {
  if (isInvalid()) return kNaN;
  if (val == 0) return 0.0;
  return static_cast<double>(val) / 10.0 * P(exp);
}

double bin::binWidth() const {
  if (isInvalid()) return kNaN;
  if (val == 0) return 0.0;
  return P(exp) / 10.0;
}

// Moves half a width away from zero, since value() is the inner edge for both signs: (15, 0) gives
// 1.55 and (-37, 0) gives -3.75.
double bin::midpoint() const {
  if (isInvalid()) return kNaN;
  const double v = value();
  if (v == 0.0) return 0.0;
  const double w = v < 0 ? -binWidth() : binWidth();
  return v + w * 0.5;
}

// Gives the lower edge on the real axis. For a negative bin that is the outer edge, so (-37, 0)
// gives -3.8.
double bin::left() const {
  if (isInvalid()) return kNaN;
  const double v = value();
  if (v >= 0.0) return v;
  return v - binWidth();
}

}  // namespace qorvantallhist
