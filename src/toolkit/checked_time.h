// Conversions of durations and times into 64-bit nanoseconds that never wrap. Nanoseconds since
// 1970 in 64 bits count only from 1677-09-21 to 2262-04-11 (some 292 years either way), while
// seconds and milliseconds from callers, peers and stored rows reach far beyond; a plain
// conversion multiplies past the range, which is undefined and in practice turns a far future
// time into a time before 1970. Every conversion of an outside count goes through these: the
// checked forms give none beyond the range, for callers that refuse the value; the clamped forms
// give the nearest bound, for callers whose design holds values to the range.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ratio>
#include <type_traits>

namespace dravik::toolkit {

using NanoTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The duration in nanoseconds, truncated toward zero as duration_cast does; none beyond the
// signed 64-bit range, and none for a floating count that is not finite.
template <class Rep, class Period>
std::optional<std::chrono::nanoseconds> ToNanoseconds(std::chrono::duration<Rep, Period> d) {
  using Scale = std::ratio_divide<Period, std::nano>;  // nanoseconds per tick
  constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
  constexpr auto highest = std::numeric_limits<std::int64_t>::max();
  if constexpr (std::is_floating_point_v<Rep>) {
    const long double v = std::trunc(static_cast<long double>(d.count()) * Scale::num / Scale::den);
    // 2^63 is exact in every floating type; NaN fails both comparisons.
    if (!(v >= -9223372036854775808.0L && v < 9223372036854775808.0L)) return std::nullopt;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(v));
  } else {
    static_assert(sizeof(Rep) <= sizeof(std::int64_t), "counts wider than 64 bits are not converted");
    const __int128 v = static_cast<__int128>(d.count()) * Scale::num / Scale::den;
    if (v < lowest || v > highest) return std::nullopt;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(v));
  }
}

// The same held to the range: beyond it the nearest bound; a count that is not a number gives 0.
template <class Rep, class Period>
std::chrono::nanoseconds ToNanosecondsClamped(std::chrono::duration<Rep, Period> d) {
  if (auto ns = ToNanoseconds(d)) return *ns;
  if constexpr (std::is_floating_point_v<Rep>) {
    if (std::isnan(d.count())) return std::chrono::nanoseconds::zero();
  }
  if constexpr (std::is_unsigned_v<Rep>) {
    return std::chrono::nanoseconds::max();
  } else {
    return d.count() < 0 ? std::chrono::nanoseconds::min() : std::chrono::nanoseconds::max();
  }
}

// A time since the Unix epoch in nanoseconds; none beyond the range.
template <class Duration>
std::optional<NanoTime> ToNanoTime(std::chrono::sys_time<Duration> t) {
  auto ns = ToNanoseconds(t.time_since_epoch());
  if (!ns) return std::nullopt;
  return NanoTime(*ns);
}

// The same held to the range.
template <class Duration>
NanoTime ToNanoTimeClamped(std::chrono::sys_time<Duration> t) {
  return NanoTime(ToNanosecondsClamped(t.time_since_epoch()));
}

// Whole seconds and a count of milliseconds (of any sign and size) since the Unix epoch, added;
// none when the sum lies beyond the range.
constexpr std::optional<NanoTime> UnixTime(std::int64_t seconds, std::int64_t milliseconds = 0) {
  const __int128 v = static_cast<__int128>(seconds) * 1'000'000'000 + static_cast<__int128>(milliseconds) * 1'000'000;
  if (v < std::numeric_limits<std::int64_t>::min() || v > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return NanoTime(std::chrono::nanoseconds(static_cast<std::int64_t>(v)));
}

// The time a duration later (or earlier, for a negative one); none beyond the range.
constexpr std::optional<NanoTime> AddNanoseconds(NanoTime t, std::chrono::nanoseconds d) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum)) return std::nullopt;
  return NanoTime(std::chrono::nanoseconds(sum));
}

// The whole seconds (floored) and the milliseconds beyond them of a time, computed on its count so
// that the times of the range's first second, whose floored second nanoseconds cannot hold, split
// as well as any other.
struct SecondsAndMillis {
  std::int64_t seconds = 0;
  std::int64_t millis = 0;  // 0 to 999
};
constexpr SecondsAndMillis SplitSeconds(NanoTime t) {
  const std::int64_t count = t.time_since_epoch().count();
  std::int64_t seconds = count / 1'000'000'000;
  std::int64_t rest = count % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  return {seconds, rest / 1'000'000};
}

}  // namespace dravik::toolkit
