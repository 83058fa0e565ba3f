/*
 * Copies members of a parsed JSON object into typed fields, one reader per kind of field. Each
 * reader looks its member up through one helper that treats a missing key and a null alike, checks
 * the kind, and only then assigns. A refusal writes its text to failure and returns false, so a
 * caller can chain readers with && and keep the first failure.
 */
#include "metric/detail/json_read.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dravik::metric::detail {
namespace {

// The pointer leads into the object itself, so it holds only while the object lives unchanged. A
// value that is no object finds nothing here and would read as one with no members, hence the
// separate text from notAnObject.
const json::Value* member(const json::Value& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// The constant false lets a reader set the text and give up in one return statement.
bool wrongKind(const json::Value& value, std::string_view key, std::string_view kind, std::string& failure) {
  failure = fmt::format("cannot read {} into the field {} of type {}", value.type_name(), key, kind);
  return false;
}

// Numbers with a fraction part or exponent are held as floating point and refused, so 3.0 is no
// whole number here.
std::optional<std::int64_t> wholeNumber(const json::Value& value) {
  // Unsigned values also answer true to is_number_integer, so they are tested first; otherwise
  // 9223372036854775808 would wrap to a negative number.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

bool readText(const json::Value& object, std::string_view key, std::string& out, std::string& failure) {
  const json::Value* value = member(object, key);
  if (value == nullptr) return true;
  if (!value->is_string()) return wrongKind(*value, key, "string", failure);
  out = value->get<std::string>();
  return true;
}

bool readOptionalText(const json::Value& object, std::string_view key, std::optional<std::string>& out,
                      std::string& failure) {
  const json::Value* value = member(object, key);
  if (value == nullptr) return true;
  if (!value->is_string()) return wrongKind(*value, key, "string", failure);
  out = value->get<std::string>();
  return true;
}

bool readFlag(const json::Value& object, std::string_view key, bool& out, std::string& failure) {
  const json::Value* value = member(object, key);
  if (value == nullptr) return true;
  if (!value->is_boolean()) return wrongKind(*value, key, "bool", failure);
  out = value->get<bool>();
  return true;
}

bool readInt64(const json::Value& object, std::string_view key, std::int64_t& out, std::string& failure) {
  const json::Value* value = member(object, key);
  if (value == nullptr) return true;
  auto n = wholeNumber(*value);
  if (!n) return wrongKind(*value, key, "int64", failure);
  out = *n;
  return true;
}

bool readInt32(const json::Value& object, std::string_view key, std::int32_t& out, std::string& failure) {
  const json::Value* value = member(object, key);
  if (value == nullptr) return true;
  auto n = wholeNumber(*value);
  // The range test comes before the cast: 3000000000 is a whole number but is refused here instead
  // of wrapping.
  if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max()) {
    return wrongKind(*value, key, "int32", failure);
  }
  out = static_cast<std::int32_t>(*n);
  return true;
}

bool readTexts(const json::Value& object, std::string_view key, std::vector<std::string>& out, std::string& failure) {
  const json::Value* value = member(object, key);
  if (value == nullptr) return true;
  if (!value->is_array()) return wrongKind(*value, key, "[]string", failure);
  // The list is built aside, so a wrong element leaves out untouched.
  std::vector<std::string> texts;
  for (const auto& element : *value) {
    if (element.is_null()) {
      // A null element becomes an empty text, which keeps the later ones at their positions.
      texts.emplace_back();
      continue;
    }
    if (!element.is_string()) return wrongKind(element, key, "string", failure);
    texts.push_back(element.get<std::string>());
  }
  out = std::move(texts);
  return true;
}

bool readRanges(const json::Value& object, std::string_view key, std::vector<std::vector<std::int64_t>>& out,
                std::string& failure) {
  const json::Value* value = member(object, key);
  if (value == nullptr) return true;
  if (!value->is_array()) return wrongKind(*value, key, "[][]int64", failure);
  std::vector<std::vector<std::int64_t>> ranges;
  for (const auto& range : *value) {
    std::vector<std::int64_t> times;
    // A null range becomes an empty one, but a null time inside a range fails. The number of times
    // in a range is not checked.
    if (!range.is_null()) {
      if (!range.is_array()) return wrongKind(range, key, "[]int64", failure);
      for (const auto& time : range) {
        auto n = wholeNumber(time);
        if (!n) return wrongKind(time, key, "int64", failure);
        times.push_back(*n);
      }
    }
    ranges.push_back(std::move(times));
  }
  out = std::move(ranges);
  return true;
}

std::string notAnObject(const json::Value& value, std::string_view record) {
  return fmt::format("cannot read {} into a {}", value.type_name(), record);
}

}  // namespace dravik::metric::detail
