// Text forms that the nullable fields read: decimal integers of JSON texts, numbers written
// without exponent, and PostgreSQL's text output of timestamps and byte strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dravik::request::detail {

// Why a decimal integer was refused, in the words of the parser ("invalid syntax", "value out of
// range").
struct IntTextFailure {
  std::string reason;
};

// An optional sign and decimal digits, within the signed 64-bit range.
std::optional<std::int64_t> ParseDecimalInt64(std::string_view text, IntTextFailure* failure = nullptr);

// Truncates toward zero; none for values that are not finite or lie outside the 64-bit range.
std::optional<std::int64_t> TruncateToInt64(double value);

// The shortest decimal text that reads back as the same double, never in exponent form.
std::string FormatFloatPlain(double value);

// PostgreSQL's ISO output of timestamp and timestamptz ("2024-05-01 12:00:00.25+02",
// "2024-05-01 12:00:00", "+05:30" and "+05:30:15" offsets, a trailing " BC") and of date
// ("2024-05-01"), as Unix seconds with the fraction dropped toward the past. A value without an
// offset is UTC. "infinity" and "-infinity" are refused.
std::optional<std::int64_t> ParsePGTimestamp(std::string_view text);

// PostgreSQL's hex output of bytea ("\x4142"); text without the "\x" prefix is taken as it is.
std::optional<std::string> DecodePGBytea(std::string_view text);

}  // namespace dravik::request::detail
