/*
 * Converts between RFC 3339 texts and a UTC time point paired with an offset in minutes. Parsing
 * checks the fixed-width date and time, then walks through the optional fraction and the required
 * zone, and subtracts the offset to reach UTC. Formatting goes the other way: it adds the offset,
 * splits the result into calendar fields and writes the zone. Both public formatters share one
 * function and differ only in whether it may print a fraction.
 */
#include "toolkit/rfc3339.h"

#include <fmt/format.h>

namespace dravik::toolkit {
namespace {

using namespace std::chrono;

bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  // Fails on a text that is too short, so callers may ask for digits without checking the length
  // first.
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

std::string format(TimePoint time, minutes offset, bool nano) {
  // Whole seconds and the nanoseconds beyond them, split without converting back to nanoseconds:
  // near the ends of the clock's range the day or second a time falls in is no longer countable
  // in nanoseconds.
  const std::int64_t count = time.time_since_epoch().count();
  std::int64_t wholeSeconds = count / 1000000000;
  std::int64_t ns = count % 1000000000;
  // Division rounds toward zero, so times before 1970 need a borrow: a count of -1 becomes second
  // -1 and 999999999 ns, which is 23:59:59.999999999 on the last day of 1969.
  if (ns < 0) {
    ns += 1000000000;
    --wholeSeconds;
  }
  const sys_seconds local{seconds{wholeSeconds} + offset};
  auto day = floor<days>(local);
  year_month_day date{day};
  auto sinceMidnight = local - day;
  auto h = duration_cast<hours>(sinceMidnight);
  auto m = duration_cast<minutes>(sinceMidnight - h);
  auto s = duration_cast<seconds>(sinceMidnight - h - m);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), h.count(),
                                m.count(), s.count());
  if (nano && ns != 0) {
    std::string fraction = fmt::format("{:09}", ns);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    out += '.';
    out += fraction;
  }
  if (offset == minutes{0}) {
    out += 'Z';
  } else {
    auto total = offset.count();
    char sign = total < 0 ? '-' : '+';
    if (total < 0) total = -total;
    out += fmt::format("{}{:02}:{:02}", sign, total / 60, total % 60);
  }
  return out;
}

}  // namespace

std::optional<RFC3339Time> ParseRFC3339(std::string_view text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The order matters: the length test has to come before the separators are read by index.
  if (!digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, mo) || text[7] != '-' ||
      !digits(text, 8, 2, d) || (text[10] != 'T' && text[10] != 't') || !digits(text, 11, 2, h) || text[13] != ':' ||
      !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s)) {
    return std::nullopt;
  }
  year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses days that do not exist, such as 30 February. A second of 60 is refused as well.
  if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;

  std::size_t i = 19;
  std::int64_t fractionNs = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    std::size_t start = i;
    // The first digit is worth 100000000 ns, so ".25" gives 200000000 + 50000000. After nine
    // digits scale is 0, and further digits are consumed without effect.
    std::int64_t scale = 100000000;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      fractionNs += (text[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  // A time without a zone is refused.
  if (i >= text.size()) return std::nullopt;

  minutes offset{0};
  if (text[i] == 'Z' || text[i] == 'z') {
    ++i;
  } else if (text[i] == '+' || text[i] == '-') {
    int oh = 0, om = 0;
    if (!digits(text, i + 1, 2, oh) || i + 3 >= text.size() || text[i + 3] != ':' || !digits(text, i + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = minutes{oh * 60 + om};
    if (text[i] == '-') offset = -offset;
    // Sign, two digits, colon, two digits.
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;

  // Four-digit years reach beyond what nanoseconds since 1970 can count (about 1677 to 2262);
  // such a time is refused rather than wrapped around into another one.
  const sys_seconds instant = sys_days{date} + hours{h} + minutes{mi} + seconds{s} - offset;
  // The minimum lies within a second, so its floor falls before it and the next whole second is
  // the first that fits. At the other end, stopping a second early leaves room for the fraction
  // added below.
  constexpr auto earliest = floor<seconds>(TimePoint::min()) + seconds{1};
  constexpr auto latest = floor<seconds>(TimePoint::max()) - seconds{1};
  if (instant < earliest || instant > latest) return std::nullopt;
  // The instant is in UTC; handing the offset to a formatter gives back the local time that was
  // written.
  return RFC3339Time{TimePoint{instant} + nanoseconds{fractionNs}, offset};
}

std::string FormatRFC3339(TimePoint time, minutes offset) { return format(time, offset, false); }

std::string FormatRFC3339Nano(TimePoint time, minutes offset) { return format(time, offset, true); }

}  // namespace dravik::toolkit
