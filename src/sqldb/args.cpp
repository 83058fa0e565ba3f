/*
 * Writes times as UTC text for statement parameters. TimestampText splits a clock time into whole
 * seconds and microseconds, ToParam has whole seconds already, and both end in timestampText,
 * which does the calendar arithmetic.
 */
#include "sqldb/args.h"

#include <fmt/format.h>

namespace dravik::sqldb {
namespace {

// Unix seconds of 0001-01-01 and of 9999-12-31 23:59:59, the range written as a calendar date.
constexpr std::int64_t kFirstSecond = -62135596800;
constexpr std::int64_t kLastSecond = 253402300799;

// Expects micros in 0 to 999999, counted forward from unixSeconds even before 1970.
std::string timestampText(std::int64_t unixSeconds, std::int64_t micros) {
  using namespace std::chrono;
  if (unixSeconds < kFirstSecond || unixSeconds > kLastSecond) {
    // Outside the calendar range the text names the fault; the server refuses it as a timestamp.
    return fmt::format("out-of-range time of {} Unix seconds", unixSeconds);
  }
  sys_seconds at{seconds(unixSeconds)};
  // Flooring keeps the clock part non-negative: second -1 falls on 1969-12-31 at 23:59:59.
  auto day = floor<days>(at);
  year_month_day date{day};
  hh_mm_ss clock{at - day};
  std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (micros != 0) {
    // Padding to six digits comes before trimming zeros, so 500000 gives ".5" and 50 gives
    // ".00005".
    std::string digits = fmt::format("{:06}", micros);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + "+00";
}

}  // namespace

std::string TimestampText(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto micros = floor<microseconds>(time).time_since_epoch().count();
  // Rounds toward minus infinity, where plain division would round toward zero. For -1500000
  // microseconds this gives -2 seconds and a remainder of 500000.
  auto seconds = micros >= 0 ? micros / 1000000 : -((-micros + 999999) / 1000000);
  return timestampText(seconds, micros - seconds * 1000000);
}

Param ToParam(const request::FieldTime& value) {
  if (!value.Set || !value.Valid) return Null{};
  return timestampText(value.Value, 0);
}

}  // namespace dravik::sqldb
