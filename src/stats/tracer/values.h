// Moments and tag values of the tracing interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace dravik::tracer {

// A moment: the wall clock, plus a monotonic reading when it was taken from the clock, so that a
// span's duration is immune to wall-clock steps. A default-made Time is zero ("not given").
struct Time {
  std::chrono::system_clock::time_point Wall{};
  std::optional<std::chrono::steady_clock::time_point> Mono{};

  static Time Now();
  // A moment known only by its wall-clock reading.
  static Time FromWall(std::chrono::system_clock::time_point wall) { return Time{wall, std::nullopt}; }
  bool IsZero() const { return !Mono && Wall.time_since_epoch().count() == 0; }
};

// end - start, by the monotonic readings when both carry one, else by the wall clock.
std::chrono::nanoseconds Sub(const Time& end, const Time& start);

// Microseconds since the Unix epoch, truncated toward zero.
std::int64_t TimeToMicrosecondsSinceEpochInt64(const Time& t);

// A byte string, kept apart from text so that it keeps its own type in published spans.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// The value of the "span.kind" tag.
enum class SpanKindValue { Client, Server, Producer, Consumer };

// A value of the caller's own type, carried as its default text rendering.
struct ObjectValue {
  std::string text;
  bool operator==(const ObjectValue&) const = default;
};

using TagValue = std::variant<bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint8_t,
                              std::uint16_t, std::uint32_t, std::uint64_t, float, double, std::string, Bytes,
                              SpanKindValue, ObjectValue>;

// "client", "server", "producer" or "consumer".
std::string_view SpanKindText(SpanKindValue kind);

// The default text rendering of a value: texts and bytes as they are, flags as "true"/"false",
// integers in decimal, floats in their shortest round-trip form, span kinds by name.
std::string DefaultText(const TagValue& value);

// Tag keys with a meaning of their own.
inline constexpr std::string_view TagSpanKind = "span.kind";
inline constexpr std::string_view TagComponent = "component";
inline constexpr std::string_view TagPeerService = "peer.service";
inline constexpr std::string_view TagSamplingPriority = "sampling.priority";
inline constexpr std::string_view TagError = "error";

}  // namespace dravik::tracer
