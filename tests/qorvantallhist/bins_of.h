// Reads a histogram's bins back through its binary form, so tests can name bins as (val, exp).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "qorvantallhist/histogram.h"

namespace qorvantallhist::testing {

struct BinCount {
  int val;
  int exp;
  std::uint64_t count;
  bool operator==(const BinCount&) const = default;
};

// A failure comes back as text starting with "error: ", so a comparison on the bytes shows the
// reason.
inline std::string BinaryOf(const Histogram& h) {
  std::string out;
  StringWriter w(out);
  auto s = h.Serialize(w);
  if (!s) return "error: " + s.error().message;
  return out;
}

// Walks the records after the two-byte bin count. In 14 FE 01 2C 01 the val is 0x14 = 20, the exp
// is 0xFE = -2, the length byte 1 means two count bytes, and 2C 01 with the low byte first is 300.
inline std::vector<BinCount> BinsOf(const Histogram& h) {
  const std::string b = BinaryOf(h);
  std::vector<BinCount> out;
  std::size_t pos = 2;
  while (pos + 3 <= b.size()) {
    const int val = static_cast<std::int8_t>(b[pos]);
    const int exp = static_cast<std::int8_t>(b[pos + 1]);
    const int length = static_cast<std::uint8_t>(b[pos + 2]) + 1;
    std::uint64_t count = 0;
    for (int i = 0; i < length; ++i) count |= std::uint64_t(std::uint8_t(b[pos + 3 + i])) << (8 * i);
    out.push_back({val, exp, count});
    pos += 3 + length;
  }
  return out;
}

inline std::string Hex(std::string_view bytes) {
  std::string out;
  static constexpr char digits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    // The cast to an unsigned byte matters because a negative char would give a negative index.
    out += digits[std::uint8_t(bytes[i]) >> 4];
    out += digits[std::uint8_t(bytes[i]) & 15];
  }
  return out;
}

// Characters that are not hex digits are skipped, so bytes may be spaced out; a lone digit left at
// the end is dropped.
inline std::string FromHex(std::string_view hex) {
  std::string out;
  int nibbles = 0;
  int acc = 0;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    acc = acc * 16 + v;
    if (++nibbles == 2) {
      out += static_cast<char>(acc);
      nibbles = acc = 0;
    }
  }
  return out;
}

inline std::ostream& operator<<(std::ostream& os, const BinCount& b) {
  return os << "(" << b.val << ", " << b.exp << ")x" << b.count;
}

}  // namespace qorvantallhist::testing
