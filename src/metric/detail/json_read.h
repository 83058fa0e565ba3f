// Reading the members of request bodies the way the records expect them: a missing member or a
// JSON null leaves the field as it is, a member of another kind fails with a text that names the
// member and the kind it must have.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace dravik::metric::detail {

// Each gives false and sets failure for a member of the wrong kind.
bool readText(const json::Value& object, std::string_view key, std::string& out, std::string& failure);
bool readOptionalText(const json::Value& object, std::string_view key, std::optional<std::string>& out,
                      std::string& failure);
bool readFlag(const json::Value& object, std::string_view key, bool& out, std::string& failure);
// Whole JSON numbers in the type's range only.
bool readInt64(const json::Value& object, std::string_view key, std::int64_t& out, std::string& failure);
bool readInt32(const json::Value& object, std::string_view key, std::int32_t& out, std::string& failure);
bool readTexts(const json::Value& object, std::string_view key, std::vector<std::string>& out, std::string& failure);
bool readRanges(const json::Value& object, std::string_view key, std::vector<std::vector<std::int64_t>>& out,
                std::string& failure);

// The text for a body that is not an object.
std::string notAnObject(const json::Value& value, std::string_view record);

}  // namespace dravik::metric::detail
