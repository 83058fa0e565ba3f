/*
 * Fills a nullable string from a JSON value or an SQL column. The two sources differ in
 * strictness: JSON numbers and booleans are turned into text, whereas SQL columns of the listed
 * number, flag and time types are refused. StartRead runs first in both, so null ends the read
 * before any type is looked at.
 */
#include <nlohmann/json.hpp>

#include "request/detail/text_values.h"
#include "request/field_common.h"
#include "request/fields.h"

namespace dravik::request {
namespace {

// Columns the SQL layer hands over as numbers, flags or times rather than as text or bytes.
bool isNonTextType(std::string_view type) {
  // This is a list of refusals: a type not named here, such as uuid, passes and is taken in its
  // text form.
  static constexpr std::string_view kTypes[] = {"int2", "int4", "int8", "float4", "float8", "bool",
                                                "timestamp", "timestamptz", "date", "time", "timetz"};
  for (auto t : kTypes) {
    if (t == type) return true;
  }
  return false;
}

}  // namespace

errors::Status FieldString::FromJSON(const json::Value& value) {
  if (!detail::StartRead(*this, value.is_null())) return {};
  switch (value.type()) {
    case json::Value::value_t::string:
      Value = value.get<std::string>();
      return {};
    // 42.0 becomes "42", and 1e21 is written out with all its zeros.
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float:
      // JSON numbers count as floating values, whatever digits they were written with.
      Value = detail::FormatFloatPlain(value.get<double>());
      return {};
    case json::Value::value_t::boolean:
      Value = value.get<bool>() ? "true" : "false";
      return {};
    default:
      return std::unexpected(errors::New(errors::ErrInvalidValue, "unable to parse JSON into string"));
  }
}

json::Value FieldString::ToJSON() const { return detail::NullableJSON(*this); }

errors::Status FieldString::Scan(const SQLColumnValue& column) {
  if (!detail::StartRead(*this, !column.Text)) return {};
  if (isNonTextType(column.TypeName)) {
    return std::unexpected(
        errors::New(errors::ErrDatabase, fmt::format("unable to scan value of type {} into string", column.TypeName)));
  }
  // bytea arrives as hex text and must be decoded to its raw bytes, so "\x4142" is stored as "AB".
  // An odd digit count or a non-hex character is a database error.
  if (column.TypeName == "bytea") {
    auto bytes = detail::DecodePGBytea(*column.Text);
    if (!bytes) {
      return std::unexpected(
          errors::New(errors::ErrDatabase, fmt::format("unable to scan value of type {} into string", column.TypeName)));
    }
    Value = std::move(*bytes);
    return {};
  }
  // The column only views its text, so the field takes its own copy.
  Value = std::string(*column.Text);
  return {};
}

}  // namespace dravik::request
