// The whole numbers of the metric-data query strings (start, end, period and the like).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "errors/errors.h"

namespace dravik::data {

// The value trimmed of white space: none when that leaves nothing, else a base-10 signed 64-bit
// integer; anything else is "InvalidValue" "invalid query <name> value".
errors::Result<std::optional<std::int64_t>> queryNumber(std::string_view value, std::string_view name);

}  // namespace dravik::data
