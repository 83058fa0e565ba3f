/*
 * Reads the clocks, measures the time between two moments and turns tag values into text.
 * Durations prefer the monotonic clock, while published timestamps use the wall clock.
 */
#include "stats/tracer/values.h"

#include <type_traits>

#include <fmt/format.h>

namespace dravik::tracer {

Time Time::Now() {
  return Time{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
}

std::chrono::nanoseconds Sub(const Time& end, const Time& start) {
  // A moment made by FromWall has no monotonic reading, so one such end is enough to fall back to
  // the wall clock. The result is negative if end lies before start.
  if (end.Mono && start.Mono) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(*end.Mono - *start.Mono);
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(end.Wall - start.Wall);
}

std::int64_t TimeToMicrosecondsSinceEpochInt64(const Time& t) {
  // duration_cast truncates toward zero, also before the epoch.
  return std::chrono::duration_cast<std::chrono::microseconds>(t.Wall.time_since_epoch()).count();
}

std::string_view SpanKindText(SpanKindValue kind) {
  switch (kind) {
    case SpanKindValue::Client:
      return "client";
    case SpanKindValue::Server:
      return "server";
    case SpanKindValue::Producer:
      return "producer";
    case SpanKindValue::Consumer:
      return "consumer";
  }
  return "";
}

std::string DefaultText(const TagValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::uint8_t>) {
          // An 8-bit integer is written as a number: 65 gives "65", not "A".
          return fmt::format("{}", static_cast<int>(v));
        } else if constexpr (std::is_arithmetic_v<T>) {
          return fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return v.data;
        } else if constexpr (std::is_same_v<T, SpanKindValue>) {
          return std::string(SpanKindText(v));
        } else {
          // Only ObjectValue gets here today; a new non-arithmetic alternative needs its own
          // branch or a text member, or this will not compile.
          return v.text;
        }
      },
      value);
}

}  // namespace dravik::tracer
