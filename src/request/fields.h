// Nullable values of inbound records that tell "absent", "null" and "a value" apart:
//   absent: Set false;  null: Set true, Valid false;  a value: Set true, Valid true.
// They accept the loose forms outside senders use (numbers as texts, times as texts) and read
// themselves from SQL results, where NULL is the only absent form. A record reading a JSON object
// calls FromJSON only for members that are present, so an absent member stays not set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "errors/errors.h"
#include "json/json.h"

namespace dravik::request {

// One column of a result row as the SQL layer hands it over: the column's text form in
// PostgreSQL's text output format (none for NULL; bytea in its hex form "\x..."), and the name of
// the column's type as PostgreSQL names it ("text", "int8", "timestamptz", ...). Timestamps are
// read in the ISO output form ("2024-05-01 12:00:00.5+02"); a timestamp without a zone is UTC.
struct SQLColumnValue {
  std::optional<std::string_view> Text;
  std::string_view TypeName;
};

// Text. Scans from text-like and byte-string columns (any type but numbers, flags and times).
struct FieldString {
  bool Set = false;
  bool Valid = false;
  std::string Value;

  // A JSON text as is; a number in its shortest decimal form without exponent; true or false as
  // "true" or "false". Arrays and objects are refused.
  errors::Status FromJSON(const json::Value& value);
  // The text, or null unless set and valid.
  json::Value ToJSON() const;
  // "Database" error for a column of another type.
  errors::Status Scan(const SQLColumnValue& column);
};

// Signed 64-bit integer. Scans from int2, int4 and int8 columns.
struct FieldInt64 {
  bool Set = false;
  bool Valid = false;
  std::int64_t Value = 0;

  // A JSON number truncated toward zero; a text holding a decimal integer or, failing that, a
  // decimal floating number (truncated); true or false as 1 or 0.
  errors::Status FromJSON(const json::Value& value);
  json::Value ToJSON() const;
  errors::Status Scan(const SQLColumnValue& column);
};

// A time as signed 64-bit Unix seconds. Scans from timestamp, timestamptz and date columns and
// from integer columns holding Unix seconds.
struct FieldTime {
  bool Set = false;
  bool Valid = false;
  std::int64_t Value = 0;

  // A JSON number of Unix seconds (truncated); a text holding decimal Unix seconds or an RFC 3339
  // date-time (a fraction of a second dropped).
  errors::Status FromJSON(const json::Value& value);
  json::Value ToJSON() const;
  errors::Status Scan(const SQLColumnValue& column);
};

}  // namespace dravik::request
