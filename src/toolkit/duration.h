// Durations in the "1h2m3.5s" form: how settings spell time limits and how logs and messages print
// them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace dravik::toolkit {

// A signed sequence of decimal numbers, each with a unit: "ns", "us", "µs" (micro sign or Greek
// mu), "ms", "s", "m", "h" ("300ms", "-1.5h", "2h45m"). "0" alone is zero. Fractions are allowed;
// a result beyond the signed 64-bit nanosecond range is none.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The duration of a setting: a text holding none of the letters n, s, u, µ, m, h is a count of
// nanoseconds ("30" is 30 ns), any other text is read by ParseDuration.
std::optional<std::chrono::nanoseconds> ParseSettingDuration(std::string_view text);

// "72h3m0.5s", "1.5ms", "250µs", "7ns", "0s": hours, minutes and seconds with the fraction of a
// second trimmed of trailing zeros; below one second the largest unit that keeps a whole part.
std::string FormatDuration(std::chrono::nanoseconds duration);

}  // namespace dravik::toolkit
