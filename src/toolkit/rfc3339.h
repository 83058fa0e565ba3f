// Times in the RFC 3339 form "2006-01-02T15:04:05Z" / "2006-01-02T15:04:05.5+02:00".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace dravik::toolkit {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

struct RFC3339Time {
  TimePoint time;                  // the instant
  std::chrono::minutes offset{0};  // the zone offset the text was written in
};

// "T" and "Z" in either case; the fraction of a second takes any number of digits (nanoseconds
// are kept); the offset is "Z" or "+hh:mm" / "-hh:mm". Dates and times are checked for range, and
// so is the instant: one that nanoseconds since 1970 cannot count (before 1677-09-21 or after
// 2262-04-11) is refused.
std::optional<RFC3339Time> ParseRFC3339(std::string_view text);

// Whole seconds: "2006-01-02T15:04:05Z", or with the offset "+02:00" when it is not zero.
std::string FormatRFC3339(TimePoint time, std::chrono::minutes offset = std::chrono::minutes{0});
// With the fraction of a second trimmed of trailing zeros: "2006-01-02T15:04:05.123Z".
std::string FormatRFC3339Nano(TimePoint time, std::chrono::minutes offset = std::chrono::minutes{0});

}  // namespace dravik::toolkit
