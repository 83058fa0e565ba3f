/*
 * Reads optional members out of a JSON object and turns optional values back into JSON. The
 * readers share one lookup that folds a missing key and a null into the same case, then test the
 * member's kind before converting, so a mismatch comes back as text in failure rather than as an
 * exception.
 */
#include "custom_dashboard/detail/json_members.h"

#include <nlohmann/json.hpp>

namespace dravik::custom_dashboard::detail {
namespace {

// On a value that is not an object, find gives end(), so everything would read as absent; a record
// reader must test for an object first.
const json::Value* present(const json::Value& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string wrongKind(const json::Value& value, std::string_view key, std::string_view kind) {
  return fmt::format("cannot read {} into the field {} of type {}", value.type_name(), key, kind);
}

}  // namespace

bool ReadString(const json::Value& object, std::string_view key, std::optional<std::string>& out,
                std::string& failure) {
  const json::Value* value = present(object, key);
  // Absent counts as success and leaves out untouched, so a value it already held would survive;
  // pass an empty optional.
  if (value == nullptr) return true;
  if (!value->is_string()) {
    failure = wrongKind(*value, key, "string");
    return false;
  }
  out = value->get<std::string>();
  return true;
}

bool ReadBool(const json::Value& object, std::string_view key, std::optional<bool>& out, std::string& failure) {
  const json::Value* value = present(object, key);
  if (value == nullptr) return true;
  if (!value->is_boolean()) {
    failure = wrongKind(*value, key, "bool");
    return false;
  }
  out = value->get<bool>();
  return true;
}

bool ReadInt64(const json::Value& object, std::string_view key, std::optional<std::int64_t>& out,
               std::string& failure) {
  const json::Value* value = present(object, key);
  if (value == nullptr) return true;
  // The library also calls unsigned numbers integers, and its parser stores non-negative literals
  // as unsigned: -5 is taken here, 5 below. There 9223372036854775808 exceeds INT64_MAX and is
  // refused rather than wrapped, as is the float 1.0.
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    out = value->get<std::int64_t>();
    return true;
  }
  if (value->is_number_unsigned() && value->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(value->get<std::uint64_t>());
    return true;
  }
  failure = wrongKind(*value, key, "int64");
  return false;
}

std::string NotAnObject(const json::Value& value, std::string_view record) {
  return fmt::format("cannot read {} into a {}", value.type_name(), record);
}

errors::Error DecodeError(std::string text) {
  // Copied before the call, since text is moved from inside the same argument list.
  std::string message = text;
  return errors::WrapForeign(errors::Foreign{std::move(text), {}}, errors::ErrInvalidValue, std::move(message));
}

json::Value Nullable(const std::optional<std::string>& value) { return value ? json::Value(*value) : json::Value(); }
json::Value Nullable(const std::optional<bool>& value) { return value ? json::Value(*value) : json::Value(); }
json::Value Nullable(const std::optional<std::int64_t>& value) { return value ? json::Value(*value) : json::Value(); }

}  // namespace dravik::custom_dashboard::detail
