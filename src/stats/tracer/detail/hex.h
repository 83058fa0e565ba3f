// Trace and span ids as the B3 entries and the span routes write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dravik::tracer::detail {

// Lower-case hexadecimal digits of the signed value, no prefix, no leading zeros; a negative
// value is "-" and the digits of its magnitude. Zero is "0".
std::string FormatHexID(std::int64_t value);

// An optional "+" or "-", then hexadecimal digits in either case, within the signed 64-bit range.
std::optional<std::int64_t> ParseHexID(std::string_view text);

// Hexadecimal digits in either case, within the unsigned 64-bit range.
std::optional<std::uint64_t> ParseHexUint(std::string_view text);

}  // namespace dravik::tracer::detail
