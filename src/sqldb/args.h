// The forms in which stores hand statement arguments to the SQL handle, each turned into the
// Param that binds to its placeholder. Absent values (an empty optional, a nullable field that is
// not valid) bind as NULL.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "request/fields.h"
#include "sqldb/param.h"

namespace dravik::sqldb {

inline Param ToParam(const Param& value) { return value; }
inline Param ToParam(std::nullopt_t) { return Null{}; }
inline Param ToParam(std::nullptr_t) { return Null{}; }
inline Param ToParam(bool value) { return value; }

// Integers up to 64 bits signed; an unsigned 64-bit value would not fit every value.
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char> &&
           (std::is_signed_v<T> || sizeof(T) < sizeof(std::int64_t)))
Param ToParam(T value) {
  return static_cast<std::int64_t>(value);
}
template <std::floating_point T>
Param ToParam(T value) {
  return static_cast<double>(value);
}

inline Param ToParam(std::string value) { return value; }
inline Param ToParam(std::string_view value) { return std::string(value); }
inline Param ToParam(const char* value) { return value == nullptr ? Param(Null{}) : Param(std::string(value)); }

// Arrays bind in PostgreSQL's array text form.
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char> &&
           (std::is_signed_v<T> || sizeof(T) < sizeof(std::int64_t)))
Param ToParam(const std::vector<T>& values) {
  return Int64Array(values.begin(), values.end());
}
inline Param ToParam(const std::vector<std::string>& values) { return TextArray(values); }

// A time binds as its UTC text ("2024-05-01 12:00:00.5+00"), which a timestamptz placeholder
// reads as that instant.
std::string TimestampText(std::chrono::system_clock::time_point time);
inline Param ToParam(std::chrono::system_clock::time_point time) { return TimestampText(time); }

inline Param ToParam(const request::FieldString& value) {
  return value.Set && value.Valid ? Param(value.Value) : Param(Null{});
}
inline Param ToParam(const request::FieldInt64& value) {
  return value.Set && value.Valid ? Param(value.Value) : Param(Null{});
}
// A nullable time binds as the UTC text of its Unix seconds.
Param ToParam(const request::FieldTime& value);

template <class T>
Param ToParam(const std::optional<T>& value) {
  if (!value) return Null{};
  return ToParam(*value);
}

}  // namespace dravik::sqldb
