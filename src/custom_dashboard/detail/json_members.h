// Reading and writing the optional members of the API records: a missing member and a JSON null
// both mean absent, and an absent value is written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "json/json.h"

namespace dravik::custom_dashboard::detail {

// Each reader leaves out absent for a missing or null member, and fails with the decoder's text
// for a member of another kind.
bool ReadString(const json::Value& object, std::string_view key, std::optional<std::string>& out,
                std::string& failure);
bool ReadBool(const json::Value& object, std::string_view key, std::optional<bool>& out, std::string& failure);
bool ReadInt64(const json::Value& object, std::string_view key, std::optional<std::int64_t>& out,
               std::string& failure);

// The text a record reader gives for a value that is not an object.
std::string NotAnObject(const json::Value& value, std::string_view record);

// A decoder's failure as an error record: "InvalidValue" with the decoder's text, which it also
// carries as its foreign error, so a caller can tell it from the records' own refusals.
errors::Error DecodeError(std::string text);

json::Value Nullable(const std::optional<std::string>& value);
json::Value Nullable(const std::optional<bool>& value);
json::Value Nullable(const std::optional<std::int64_t>& value);

}  // namespace dravik::custom_dashboard::detail
