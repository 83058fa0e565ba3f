/*
 * Reads and writes the text forms of numbers, timestamps and byte strings for the nullable fields.
 * Each reader checks its whole input and answers nullopt for anything left over or out of range,
 * so callers never see a partial value. The timestamp reader works by consuming a view from the
 * front with small helpers, and what remains unread at the end decides whether the text is
 * accepted.
 */
#include "request/detail/text_values.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>

namespace dravik::request::detail {
namespace {

using namespace std::chrono;

// Consumes exactly `count` digits. On failure the view is untouched but `value` may hold a partial
// number, so callers must give up then. Counts stay at six or below here, which keeps the int from
// overflowing.
bool readDigits(std::string_view& text, std::size_t count, int& value) {
  if (text.size() < count) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  text.remove_prefix(count);
  return true;
}

bool take(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::int64_t> ParseDecimalInt64(std::string_view text, IntTextFailure* failure) {
  auto fail = [&](const char* reason) -> std::optional<std::int64_t> {
    if (failure != nullptr) failure->reason = reason;
    return std::nullopt;
  };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Checking every character first means a text such as "12a" or "+-5" is a syntax error, even
  // when its digits would also overflow.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return fail("invalid syntax");
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The negative side reaches one further: 9223372036854775808 is accepted only with a minus sign.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || magnitude > limit) return fail("value out of range");
  if (ec != std::errc() || end != digits.data() + digits.size()) return fail("invalid syntax");
  // The magnitude 2^63 has no positive int64 counterpart to negate, so the minimum is returned
  // directly.
  if (negative) return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                              : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> TruncateToInt64(double value) {
  // 2^63 is exactly representable; every double below it truncates into range.
  constexpr double kLimit = 9223372036854775808.0;
  // The bounds are uneven because -2^63 is itself an int64 while 2^63 is one past the largest. The
  // check must precede the cast, which is undefined for values out of range. 9.9 gives 9 and -9.9
  // gives -9.
  if (!std::isfinite(value) || value >= kLimit || value < -kLimit) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(value));
}

std::string FormatFloatPlain(double value) {
  // Fixed notation of the largest double takes 309 digits before the point.
  char buf[400];
  // Without a precision argument to_chars picks the shortest digits that read back the same. Tiny
  // values need the most room: 5e-324 takes 326 characters.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

// Computes the local date and time as if in UTC, then subtracts the offset. "2024-05-01
// 12:00:00+02" is day 19844, so 1714521600 + 43200 - 7200 = 1714557600.
std::optional<std::int64_t> ParsePGTimestamp(std::string_view text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  bool hasTime = false;
  // Years beyond 9999 print with more digits.
  std::size_t yearDigits = text.find('-');
  // This also turns away "infinity", which has no dash, and "-infinity", whose dash stands at
  // position 0.
  if (yearDigits < 4 || yearDigits > 6) return std::nullopt;
  if (!readDigits(text, yearDigits, y) || !take(text, '-') || !readDigits(text, 2, mo) || !take(text, '-') ||
      !readDigits(text, 2, d)) {
    return std::nullopt;
  }
  if (take(text, ' ') || take(text, 'T')) {
    // A digit means a time follows. Otherwise the separator just taken is put back by widening the
    // view one byte to the left, which stays inside the original text, so that the " BC" test
    // below sees its blank.
    if (!text.empty() && text.front() >= '0' && text.front() <= '9') {
      hasTime = true;
      if (!readDigits(text, 2, h) || !take(text, ':') || !readDigits(text, 2, mi) || !take(text, ':') ||
          !readDigits(text, 2, s)) {
        return std::nullopt;
      }
      // The fraction is dropped; the instant is floored to its second before the offset applies,
      // which is exact because offsets are whole seconds.
      if (take(text, '.')) {
        if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
        while (!text.empty() && text.front() >= '0' && text.front() <= '9') text.remove_prefix(1);
      }
    } else {
      // Only " BC" may follow a date with a blank.
      text = std::string_view(text.data() - 1, text.size() + 1);
    }
  }
  std::int64_t offset = 0;
  // An offset is only looked for after a time, so a bare date followed by one is refused as
  // leftover text.
  if (hasTime && !text.empty() && (text.front() == '+' || text.front() == '-')) {
    int sign = text.front() == '-' ? -1 : 1;
    text.remove_prefix(1);
    int oh = 0, om = 0, os = 0;
    if (!readDigits(text, 2, oh)) return std::nullopt;
    if (take(text, ':')) {
      if (!readDigits(text, 2, om)) return std::nullopt;
      if (take(text, ':') && !readDigits(text, 2, os)) return std::nullopt;
    }
    if (oh > 23 || om > 59 || os > 59) return std::nullopt;
    // The sign covers all three parts: "-03:30" gives -12600.
    offset = sign * (oh * 3600 + om * 60 + os);
  }
  bool bc = false;
  if (text == " BC") {
    bc = true;
    text = {};
  }
  if (!text.empty()) return std::nullopt;
  if (h > 23 || mi > 59 || s > 59) return std::nullopt;
  // Year 1 BC is year 0 of the proleptic calendar.
  year_month_day date{year{bc ? 1 - y : y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses dates such as February 30. Year 0 with BC would otherwise turn into year 1;
  // "0044-03-15 BC" becomes year -43.
  if (!date.ok() || (bc && y == 0)) return std::nullopt;
  std::int64_t days = sys_days{date}.time_since_epoch().count();
  return days * 86400 + h * 3600 + mi * 60 + s - offset;
}

std::optional<std::string> DecodePGBytea(std::string_view text) {
  if (!text.starts_with("\\x")) return std::string(text);
  text.remove_prefix(2);
  // An even length also guarantees that text[i + 1] exists in the loop below.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hexValue(text[i]);
    int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace dravik::request::detail
