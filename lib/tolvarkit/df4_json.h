// The JSON forms of the DF4 records, for the library's own readers and writers.
#pragma once

#include <nlohmann/json.hpp>

#include "tolvarkit/df4.h"

namespace tolvarkit {

DF4Value df4ValueFromJSON(const nlohmann::ordered_json& value);
nlohmann::ordered_json df4ValueToJSON(const DF4Value& cell);
Status df4HeadFromJSON(const nlohmann::ordered_json& value, DF4Head& head);
Result<nlohmann::ordered_json> df4HeadToJSON(const DF4Head& head);
Result<DF4Response> df4ResponseFromJSON(const nlohmann::ordered_json& value);
Result<nlohmann::ordered_json> df4ResponseToJSON(const DF4Response& response);

}  // namespace tolvarkit

namespace tolvarkit {
// A DF4 answer body: bare infinities repaired, then read ("unable to decode Lumbra response: %w").
Result<DF4Response> decodeDF4Answer(std::string_view body);
}  // namespace tolvarkit
