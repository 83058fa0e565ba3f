// One bin of the log-linear histogram: a two-digit signed mantissa and a decimal exponent, so a
// bin (15, 0) holds the values from 1.5 up to 1.6 and a bin (-37, 0) those from -3.8 up to -3.7.
#pragma once

#include <array>
#include <cstdint>

namespace qorvantallhist {

// 10^e for e = -128..127, indexed by e taken as an unsigned byte; each entry is the double nearest
// to the power, so bin edges are the same on every platform.
extern const std::array<double, 256> powerOfTen;

inline double P(std::int8_t exp) { return powerOfTen[static_cast<std::uint8_t>(exp)]; }

struct bin {
  std::uint64_t count = 0;
  std::int8_t val = 0;
  std::int8_t exp = 0;

  // Magnitude of val as a whole number, so -128 has magnitude 128.
  int magnitude() const { return val < 0 ? -static_cast<int>(val) : static_cast<int>(val); }
  bool isZero() const { return val == 0; }
  bool isValid() const {
    const int m = magnitude();
    return m >= 10 && m <= 99;
  }
  // Neither zero nor valid: where infinities, not-a-number and values out of range go.
  bool isInvalid() const { return val != 0 && !isValid(); }

  bin& setFromFloat64(double d);
  // val x 10^scale, keeping the first two digits of val (the rest is cut, not rounded).
  bin& setFromIntScale(std::int64_t value, int scale);

  double value() const;
  double binWidth() const;
  double midpoint() const;
  double left() const;

  // The place of the bin on the real axis: negative bins from the largest magnitude up, the zero
  // bin (whatever its exponent), then positive bins from the smallest up.
  std::int32_t orderKey() const {
    const std::int32_t e = static_cast<std::int32_t>(exp) + 256;
    if (val > 0) return e * 256 + val;
    if (val < 0) return val - e * 256;
    return 0;
  }
  // Positive when this bin comes before other, 0 when they are the same bin.
  std::int32_t compare(const bin& other) const { return other.orderKey() - orderKey(); }
};

}  // namespace qorvantallhist
