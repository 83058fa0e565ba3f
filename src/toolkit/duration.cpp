/*
 * Reads and writes durations as unsigned 64-bit nanosecond magnitudes, with the sign handled apart
 * from them. ParseDuration eats its view from the front: each round takes whole digits, an
 * optional fraction and a unit, and adds their product to a total. ParseSettingDuration only
 * decides whether "ns" has to be appended before it hands the text on. FormatDuration fills a
 * buffer from its end towards its start, so the unit goes in before its digits and the sign comes
 * last; its helpers take the write position and return the new one.
 */
#include "toolkit/duration.h"

#include <cstdint>
#include <limits>

namespace dravik::toolkit {
namespace {

using std::int64_t;
using std::uint64_t;

// 2^63 is one more than int64_t holds as a positive value. It is let through as a magnitude so
// that the most negative duration can be read.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

struct Unit {
  std::string_view name;
  uint64_t nanoseconds;
};

// The longest name that matches wins, so "ms" is never read as "m" followed by "s".
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // micro sign
    {"\xCE\xBCs", 1000},  // Greek small letter mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60ULL * 1000000000},
    {"h", 3600ULL * 1000000000},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Leading digits as a whole number; false on overflow.
bool leadingInt(std::string_view& s, uint64_t& value) {
  value = 0;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Tested before multiplying: value may be as large as 2^63 here, and ten times that would wrap
    // around and could slip past the test below.
    if (value > (std::numeric_limits<uint64_t>::max() - 9) / 10) return false;
    value = value * 10 + static_cast<uint64_t>(s[i] - '0');
    if (value > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Digits after the point: their value and the power of ten that scales them, keeping only as many
// digits as fit.
void leadingFraction(std::string_view& s, uint64_t& value, double& scale) {
  value = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Digits that no longer fit are still consumed, so that the unit is found right after them;
    // they only cost precision.
    if (overflow) continue;
    if (value > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t next = value * 10 + static_cast<uint64_t>(s[i] - '0');
    if (next > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    value = next;
    // Grows only with a digit that was kept, so value / scale stays the fraction: "250" gives 250
    // and 1000.
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Compared after the sign is gone, so "-0" and "+0" are zero too; other numbers without a unit
  // fail at the unit lookup.
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return std::nullopt;

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s.front() == '.' || isDigit(s.front()))) return std::nullopt;
    uint64_t whole = 0;
    size_t before = s.size();
    if (!leadingInt(s, whole)) return std::nullopt;
    bool hadWhole = s.size() != before;

    uint64_t fraction = 0;
    double scale = 1;
    bool hadFraction = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      size_t beforeFraction = s.size();
      leadingFraction(s, fraction, scale);
      hadFraction = s.size() != beforeFraction;
    }
    // "1.s" and ".5s" pass, but a point with no digit on either side is refused.
    if (!hadWhole && !hadFraction) return std::nullopt;

    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (s.starts_with(u.name) && (unit == nullptr || u.name.size() > unit->name.size())) unit = &u;
    }
    if (unit == nullptr) return std::nullopt;
    s.remove_prefix(unit->name.size());

    // Dividing the limit avoids a product that wraps: for "h" the largest whole number let through
    // is 2562047.
    if (whole > kMaxMagnitude / unit->nanoseconds) return std::nullopt;
    uint64_t value = whole * unit->nanoseconds;
    if (fraction > 0) {
      // For "1.5h" the fraction is 5 and the scale 10, so 5 * 360000000000 is added to the
      // 3600000000000 of the whole hour. The cast drops parts of a nanosecond, so "0.5ns" adds
      // nothing.
      value += static_cast<uint64_t>(static_cast<double>(fraction) * (static_cast<double>(unit->nanoseconds) / scale));
      if (value > kMaxMagnitude) return std::nullopt;
    }
    total += value;
    if (total > kMaxMagnitude) return std::nullopt;
  }
  if (negative) {
    // This magnitude does not fit int64_t, so it cannot be converted and then negated like the
    // others.
    if (total == kMaxMagnitude) return std::chrono::nanoseconds{std::numeric_limits<int64_t>::min()};
    return std::chrono::nanoseconds{-static_cast<int64_t>(total)};
  }
  if (total == kMaxMagnitude) return std::nullopt;
  return std::chrono::nanoseconds{static_cast<int64_t>(total)};
}

std::optional<std::chrono::nanoseconds> ParseSettingDuration(std::string_view text) {
  // Greek mu needs no search of its own, since the "s" of its unit is found anyway. A text such as
  // "5x" counts as having no unit, becomes "5xns" and is refused by ParseDuration.
  bool hasUnitLetter = text.find_first_of("nsumh") != std::string_view::npos ||
                       text.find("\xC2\xB5") != std::string_view::npos;
  if (hasUnitLetter) return ParseDuration(text);
  std::string withUnit(text);
  withUnit += "ns";
  return ParseDuration(withUnit);
}

namespace {

// Writes v / 10^precision with the fraction trimmed of trailing zeros, before `end` in buf.
size_t formatFraction(char* buf, size_t end, uint64_t& v, int precision) {
  // Takes precision digits off the low end of v and leaves the whole part there for formatInt.
  // After the first nonzero digit zeros are written too: 1050000 with precision 6 writes ".05" and
  // leaves 1.
  bool print = false;
  for (int i = 0; i < precision; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--end] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--end] = '.';
  return end;
}

size_t formatInt(char* buf, size_t end, uint64_t v) {
  // The loop below writes nothing for zero, yet "1m0s" needs the digit.
  if (v == 0) {
    buf[--end] = '0';
    return end;
  }
  while (v > 0) {
    buf[--end] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return end;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds duration) {
  // The longest text, "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[40];
  size_t w = sizeof buf;
  int64_t d = duration.count();
  bool negative = d < 0;
  // Negating in unsigned arithmetic also works for the most negative count, whose magnitude
  // int64_t cannot hold.
  uint64_t u = negative ? uint64_t{0} - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);

  if (u < 1000000000) {
    // Below one second: a smaller unit with a fraction, "1.5ms".
    if (u == 0) return "0s";
    int precision = 0;
    buf[--w] = 's';
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      precision = 3;
      // The two bytes of the micro sign go in last byte first, because the buffer is filled
      // backwards.
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      precision = 6;
      buf[--w] = 'm';
    }
    w = formatFraction(buf, w, u, precision);
    w = formatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = formatFraction(buf, w, u, 9);
    // formatFraction has cut u down to whole seconds. With 5400 left this writes "0", then 90
    // minutes give "30m" and one hour "1h": "1h30m0s".
    w = formatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = formatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = formatInt(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace dravik::toolkit
