/*
 * Turns one instant into two local-time texts, for the instant itself and for a calendar month
 * later. The zone is resolved first, the month is added on the local calendar, and the result is
 * taken back through the zone, because its offset may differ by then. Only then is the later text
 * written.
 */
#include "account/db/detail/local_time.h"

#include <fmt/format.h>

#include <date/date.h>
#include <date/tz.h>

#include "toolkit/time_zone.h"

namespace dravik::account::db::detail {
namespace {

// An empty name takes the current zone; a lookup that throws falls back to UTC. The caller must
// still handle null, which comes back when the fallback throws as well.
const date::time_zone* zoneOf(std::string_view name) {
  try {
    if (name.empty()) return toolkit::CurrentZone();
    return toolkit::LocateZone(name);
  } catch (const std::exception&) {
    try {
      return toolkit::LocateZone("Etc/UTC");
    } catch (const std::exception&) {
      return nullptr;
    }
  }
}

// The local time already includes the offset, which is only printed here: 19800 seconds gives
// "+05:30" and 3600 gives "+01".
std::string format(date::local_seconds local, std::chrono::seconds offset) {
  auto day = date::floor<date::days>(local);
  date::year_month_day ymd(day);
  date::hh_mm_ss<std::chrono::seconds> tod(local - day);
  std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                 tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  auto total = offset.count();
  char sign = total < 0 ? '-' : '+';
  // The sign is taken off before dividing; otherwise -12600 would put a minus into the minutes as
  // well, instead of giving "-03:30".
  if (total < 0) total = -total;
  auto hours = total / 3600;
  auto minutes = total / 60 % 60;
  auto seconds = total % 60;
  text += fmt::format("{}{:02}", sign, hours);
  if (minutes != 0 || seconds != 0) text += fmt::format(":{:02}", minutes);
  if (seconds != 0) text += fmt::format(":{:02}", seconds);
  return text;
}

}  // namespace

std::pair<std::string, std::string> NowAndMonthLater(std::chrono::system_clock::time_point now,
                                                     std::string_view zoneName) {
  auto sys = date::floor<std::chrono::seconds>(now);
  const date::time_zone* zone = zoneOf(zoneName);
  if (zone == nullptr) {
    // With no zone at all, the time is written at offset zero and the later one is thirty days on.
    date::local_seconds local{sys.time_since_epoch()};
    auto later = local + date::days(30);
    return {format(local, std::chrono::seconds(0)), format(later, std::chrono::seconds(0))};
  }
  auto info = zone->get_info(sys);
  date::local_seconds local{sys.time_since_epoch() + info.offset};
  std::string nowText = format(local, info.offset);

  // One calendar month on, at the same local time of day; an overflowing day runs into the next
  // month.
  auto day = date::floor<date::days>(local);
  auto timeOfDay = local - day;
  date::year_month_day ymd(day);
  // Adding to a year and month carries December into January of the next year.
  date::year_month next = date::year_month(ymd.year(), ymd.month()) + date::months(1);
  date::year_month_day_last lastOfNext(next.year(), date::month_day_last(next.month()));
  date::local_days laterDay;
  if (ymd.day() <= lastOfNext.day()) {
    laterDay = date::local_days(next.year() / next.month() / ymd.day());
  } else {
    // The surplus days are counted on from the month's last day: May 31 meets June 30, one day
    // over, and gives July 1.
    laterDay = date::local_days(lastOfNext) + (ymd.day() - lastOfNext.day());
  }
  date::local_seconds laterLocal = laterDay + timeOfDay;
  std::chrono::seconds laterOffset = info.offset;
  try {
    // A local time that occurs twice takes its first occurrence. One skipped by a clock change
    // becomes the instant of the change, so the local time is rebuilt from it: 02:30 in a gap from
    // 02:00 to 03:00 is written as 03:00. If the conversion throws, the present offset stays.
    auto laterSys = zone->to_sys(laterLocal, date::choose::earliest);
    laterOffset = zone->get_info(laterSys).offset;
    laterLocal = date::local_seconds{laterSys.time_since_epoch() + laterOffset};
  } catch (const std::exception&) {
  }
  return {nowText, format(laterLocal, laterOffset)};
}

}  // namespace dravik::account::db::detail
