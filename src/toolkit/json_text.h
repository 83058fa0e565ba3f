// The default text form of a JSON value, as refusal messages show a value that a caller sent:
// texts bare, numbers in their default form ("1e+06" from a million up), null as "<nil>", lists
// as "[a b]" and objects as "map[k:v k2:v2]" with keys sorted. And the whole number of a JSON
// number, range-checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/json.h"

namespace dravik::toolkit {

std::string JSONDefaultText(const json::Value& value);

// A value from a caller's JSON as a validation message shows it: its default text form, cut to a
// few hundred bytes (json::CutText), so that a caller's large body never comes back whole.
std::string JSONShown(const json::Value& value);

// A JSON number truncated toward zero when the result fits 64 bits; none for a number outside that
// range or a value that is no number.
std::optional<std::int64_t> JSONTruncatedInt64(const json::Value& value);

}  // namespace dravik::toolkit
