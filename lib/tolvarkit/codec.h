// The codecs every operation shares: reference resolution, JSON and the database's timestamps.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tolvarkit/error.h"
#include "tolvarkit/url.h"

namespace tolvarkit {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// The reference resolved against the base; a reference that does not parse fails.
Result<std::string> resolveURL(const URL& base, std::string_view reference);

// The JSON text with "<", ">" and "&" as they are, and a line feed.
std::string encodeJSON(const nlohmann::ordered_json& value);
// The first JSON value of the text; "failed to decode JSON: %w" when there is none.
Result<nlohmann::ordered_json> decodeJSON(std::string_view text);

// Seconds since the Unix epoch, then "." and three digits when the milliseconds are not 0.
std::string formatTimestamp(TimePoint time);
// Seconds, then optionally "." and a count of milliseconds of any length.
Result<TimePoint> parseTimestamp(std::string_view text);

// Toward zero; NaN and values outside the signed 64-bit range give INT64_MIN.
std::int64_t truncateToInt64(double value);

// The value with every object's members in sorted key order, at every depth.
nlohmann::ordered_json sortedMembers(const nlohmann::ordered_json& value);

}  // namespace tolvarkit
