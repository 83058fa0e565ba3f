// The conversions of a stored value to each accessor type. A value that does not convert gives
// the type's fallback; these functions never fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "json/json.h"

namespace dravik::config::detail {

std::string ToText(const json::Value& value);
std::vector<std::string> ToTextList(const json::Value& value);
bool ToBool(const json::Value& value);
std::int64_t ToInt64(const json::Value& value);
std::int32_t ToInt32(const json::Value& value);
std::uint64_t ToUint64(const json::Value& value);
double ToFloat64(const json::Value& value);
std::chrono::nanoseconds ToDuration(const json::Value& value);

// Splits at runs of white space; empty text gives an empty list.
std::vector<std::string> SplitFields(std::string_view text);

// A float in its shortest decimal form without exponent: 0.25, 1000000000000000000000.
std::string FloatText(double value);

}  // namespace dravik::config::detail
