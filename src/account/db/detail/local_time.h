// The times the account writes compute themselves: "now" and "a month from now" as local time
// text with the zone's offset ("2024-01-31 09:00:00+01", "2024-01-31 09:00:00+05:30").
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace dravik::account::db::detail {

// The two texts for the instant in the zone (empty name: the machine's zone; an unknown name:
// UTC). A month later is one calendar month on, a day the next month lacks carried over into the
// month after (January 31 gives March 3, or March 2 in a leap year).
std::pair<std::string, std::string> NowAndMonthLater(std::chrono::system_clock::time_point now, std::string_view zone);

}  // namespace dravik::account::db::detail
