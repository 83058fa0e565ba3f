/*
 * Turns URLs, JSON and timestamps into text and back. Most functions hand the work to the dravik
 * toolkit and reword its failures as Result errors. The two helpers at the end, number truncation
 * and member sorting, let other code read JSON numbers and write JSON in a stable order. Nothing
 * here keeps state, so the functions can be called in any order.
 */
#include "tolvarkit/codec.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/json.h"
#include "toolkit/checked_time.h"
#include "toolkit/parse_number.h"

namespace tolvarkit {

Result<std::string> resolveURL(const URL& base, std::string_view reference) {
  auto ref = ParseURL(reference);
  if (!ref) return Fail(ref.error());
  return ResolveReference(base, *ref).String();
}

std::string encodeJSON(const nlohmann::ordered_json& value) {
  return dravik::json::Write(value, {.escapeHTML = false, .trailingNewline = true});
}

Result<nlohmann::ordered_json> decodeJSON(std::string_view text) {
  auto parsed = dravik::json::Read(text);
  if (!parsed) return Fail("failed to decode JSON: " + parsed.error().message);
  return std::move(*parsed);
}

std::string formatTimestamp(TimePoint time) {
  const auto [seconds, millis] = dravik::toolkit::SplitSeconds(time);
  if (millis == 0) return fmt::format("{}", seconds);
  return fmt::format("{}.{:03}", seconds, millis);
}

Result<TimePoint> parseTimestamp(std::string_view text) {
  auto fail = [&](std::string_view piece, std::string_view why) {
    return Fail(fmt::format("unable to parse timestamp {}: strconv.ParseInt: parsing \"{}\": {}", text, piece, why));
  };
  // Without a dot this is npos, and substr(0, npos) then takes the whole text as seconds.
  const std::size_t dot = text.find('.');
  const std::string_view secondsText = text.substr(0, dot);
  const auto seconds = dravik::toolkit::ParseDecimalInt64(secondsText);
  if (!seconds) return fail(secondsText, "invalid syntax");
  std::int64_t millis = 0;
  if (dot != std::string_view::npos) {
    std::string_view rest = text.substr(dot + 1);
    // The piece is a count, not a decimal fraction: "7.5" means 7 s and 5 ms, not 500 ms. It ends
    // at a second dot.
    const std::string_view piece = rest.substr(0, rest.find('.'));
    const auto parsed = dravik::toolkit::ParseDecimalInt64(piece);
    if (!parsed) return fail(piece, "invalid syntax");
    millis = *parsed;
  }
  // Beyond the nanosecond range (about the years 1677 to 2262) the time is refused, not wrapped.
  auto time = dravik::toolkit::UnixTime(*seconds, millis);
  if (!time) return fail(text, "value out of range");
  return *time;
}

std::int64_t truncateToInt64(double value) {
  constexpr double limit = 9223372036854775808.0;  // 2^63
  // The check must come before the cast, which is undefined out of range. The bounds differ
  // because -2^63 fits and 2^63 does not.
  if (std::isnan(value) || value >= limit || value < -limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

nlohmann::ordered_json sortedMembers(const nlohmann::ordered_json& value) {
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& e : value) out.push_back(sortedMembers(e));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::string> keys;
  for (const auto& [k, v] : value.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // An ordered_json object keeps insertion order, so inserting by sorted key is what sorts it.
  for (const auto& k : keys) out[k] = sortedMembers(value.at(k));
  return out;
}

}  // namespace tolvarkit
