// Strict readers of one member of a cache record: a member of the wrong kind fails the decode,
// a missing member or a JSON null leaves the destination as it is.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "errors/errors.h"
#include "json/json.h"

namespace dravik::account::db::detail {

inline errors::Error memberError(std::string_view record, std::string_view key) {
  return errors::New(errors::ErrInvalidValue, fmt::format("unable to decode {} member \"{}\"", record, key));
}

// The member's value, or null when it is missing or null.
inline const json::Value* member(const json::Value& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  // The pointer reaches into the object and owns nothing, so it must not outlive the object or a
  // change to it.
  return &*it;
}

// Stores the number only if T can hold it and leaves out untouched otherwise, so nothing is cut to
// size: for a 32-bit signed T, 2147483648 is refused. A fraction or a float such as 1.0 is refused
// too.
template <class T>
  requires std::is_integral_v<T>
bool readInteger(const json::Value& value, T& out) {
  // The unsigned case comes first because is_number_integer is true for unsigned numbers as well,
  // and one above the signed 64-bit range would not survive the signed read below.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(v);
    return true;
  }
  // The upper bound is compared as unsigned, and only for positive values: -1 cast to unsigned
  // would become the largest 64-bit number and fail every bound.
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
      return false;
    }
    out = static_cast<T>(v);
    return true;
  }
  return false;
}

// Picks the accepted JSON kind from T: a string for std::string, any number for double, so 3 is as
// good as 3.0, and a fitting integer for the rest. The destination is written only on success.
template <class T>
errors::Status readOptional(const json::Value& object, std::string_view record, std::string_view key,
                            std::optional<T>& out) {
  const json::Value* value = member(object, key);
  if (value == nullptr) return {};
  if constexpr (std::is_same_v<T, std::string>) {
    if (!value->is_string()) return std::unexpected(memberError(record, key));
    out = value->get<std::string>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!value->is_number()) return std::unexpected(memberError(record, key));
    out = value->get<double>();
  } else {
    T v{};
    if (!readInteger(*value, v)) return std::unexpected(memberError(record, key));
    out = v;
  }
  return {};
}

// Goes through an optional so that a missing or null member keeps the default already in out.
template <class T>
errors::Status readPlain(const json::Value& object, std::string_view record, std::string_view key, T& out) {
  std::optional<T> v;
  if (auto st = readOptional(object, record, key, v); !st) return st;
  if (v) out = std::move(*v);
  return {};
}

// An integer written as a JSON string of decimal digits.
template <class T>
errors::Status readQuotedInteger(const json::Value& object, std::string_view record, std::string_view key,
                                 std::optional<T>& out) {
  const json::Value* value = member(object, key);
  if (value == nullptr) return {};
  if (!value->is_string()) return std::unexpected(memberError(record, key));
  const auto& text = value->get_ref<const std::string&>();
  std::string_view digits = text;
  bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  // Nineteen digits are the most a signed 64-bit number needs, and even nineteen nines stay below
  // 2^64, so the sum in the loop cannot overflow. Leading zeros count towards the limit, and a
  // lone "-" is refused as empty.
  if (digits.empty() || digits.size() > 19) return std::unexpected(memberError(record, key));
  std::uint64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(memberError(record, key));
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Keeps the cast and the negation below within the signed 64-bit range.
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(memberError(record, key));
  }
  auto v = static_cast<std::int64_t>(magnitude);
  if (negative) v = -v;
  // The range of T itself is checked last: for a 32-bit signed T, "2147483648" gets this far and
  // is refused here.
  if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
    return std::unexpected(memberError(record, key));
  }
  out = static_cast<T>(v);
  return {};
}

}  // namespace dravik::account::db::detail
