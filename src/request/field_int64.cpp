/*
 * Fills a nullable 64-bit integer from a JSON value or an SQL column and writes it back as JSON.
 * Both reads first go through StartRead, which settles null and zeroes the value, and then convert
 * by kind or column type. After an error the field is still marked set and valid with a zero
 * value, so callers must go by the returned status.
 */
#include <nlohmann/json.hpp>

#include "request/detail/text_values.h"
#include "request/field_common.h"
#include "request/fields.h"
#include "toolkit/parse_number.h"

namespace dravik::request {
namespace {

bool isIntegerType(std::string_view type) { return type == "int8" || type == "int4" || type == "int2"; }

errors::Error notAnInt64() { return errors::New(errors::ErrInvalidValue, "unable to parse JSON into int64"); }

}  // namespace

errors::Status FieldInt64::FromJSON(const json::Value& value) {
  if (!detail::StartRead(*this, value.is_null())) return {};
  switch (value.type()) {
    case json::Value::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      detail::IntTextFailure failure;
      // The exact integer reading comes first because a double holds every integer only up to
      // 2^53; longer digit strings would lose their last digits on the floating route.
      if (auto n = detail::ParseDecimalInt64(text, &failure)) {
        Value = *n;
        return {};
      }
      // Senders write amounts as "42.0" too; the fraction is dropped.
      if (auto f = toolkit::ParseFloat(text)) {
        if (auto n = detail::TruncateToInt64(*f)) {
          Value = *n;
          return {};
        }
      }
      // The reason is the one from the integer attempt, even when the text was then tried as a
      // float: "9223372036854775808" reports "value out of range".
      return std::unexpected(errors::WrapForeign({fmt::format("parsing \"{}\": {}", text, failure.reason), {}},
                                                 errors::ErrInvalidValue,
                                                 "unable to parse JSON string into int64: " + text));
    }
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float: {
      auto n = detail::TruncateToInt64(value.get<double>());
      if (!n) return std::unexpected(notAnInt64());
      Value = *n;
      return {};
    }
    case json::Value::value_t::boolean:
      Value = value.get<bool>() ? 1 : 0;
      return {};
    default:
      return std::unexpected(notAnInt64());
  }
}

json::Value FieldInt64::ToJSON() const { return detail::NullableJSON(*this); }

errors::Status FieldInt64::Scan(const SQLColumnValue& column) {
  if (!detail::StartRead(*this, !column.Text)) return {};
  // Other column types are refused even if their text looks like an integer; they share one error
  // with integer columns whose text does not parse.
  auto n = isIntegerType(column.TypeName) ? detail::ParseDecimalInt64(*column.Text) : std::nullopt;
  if (!n) {
    return std::unexpected(
        errors::New(errors::ErrDatabase, fmt::format("unable to scan value of type {} into int64", column.TypeName)));
  }
  Value = *n;
  return {};
}

}  // namespace dravik::request
