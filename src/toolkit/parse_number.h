// Whole numbers, floats and flags as settings and request texts spell them. One set of rules for
// the whole system, so a value reads the same wherever it is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dravik::toolkit {

// A whole number with an optional sign and an optional base prefix: "0x" hexadecimal, "0o" or a
// leading "0" octal, "0b" binary (prefix letters in either case). "_" may separate digits and may
// follow a base prefix. No blanks, no units; none beyond the signed 64-bit range.
std::optional<std::int64_t> ParseInt(std::string_view text);

// As ParseInt, but a trailing "." followed only by zeros is ignored ("20.0" is 20, "20." is not).
std::optional<std::int64_t> ParseIntLenient(std::string_view text);

// A whole number in decimal only, with an optional sign, that fits 32 bits.
std::optional<std::int32_t> ParseDecimalInt32(std::string_view text);
// The same for 64 bits.
std::optional<std::int64_t> ParseDecimalInt64(std::string_view text);

// A number truncated toward zero to 32 bits; INT32_MIN when it lies outside that range (NaN too).
std::int32_t TruncateToInt32(double value);

// A decimal or exponent number ("0.25", "-1e3", "+.5"); "inf", "infinity" and "nan" in any case.
// Values beyond the double range are refused.
std::optional<double> ParseFloat(std::string_view text);

// "1", "t", "T", "TRUE", "true", "True" are true; "0", "f", "F", "FALSE", "false", "False" are
// false; every other text is none.
std::optional<bool> ParseBool(std::string_view text);

}  // namespace dravik::toolkit
