/*
 * Fills a nullable time, held as Unix seconds, from a JSON value or an SQL column. Texts and
 * columns may carry either a plain count of seconds or a calendar form, and both end in the same
 * integer; the original zone offset is not kept. StartRead handles null first, and every later
 * path either stores the seconds or returns an error.
 */
#include <nlohmann/json.hpp>

#include "request/detail/text_values.h"
#include "request/field_common.h"
#include "request/fields.h"
#include "toolkit/rfc3339.h"

namespace dravik::request {
namespace {

errors::Error notATimestamp() { return errors::New(errors::ErrInvalidValue, "unable to parse JSON into timestamp"); }

errors::Error notScannable(std::string_view type) {
  return errors::New(errors::ErrDatabase, fmt::format("unable to scan value of type {} into int64", type));
}

// Unix seconds of an RFC 3339 text, the fraction of a second dropped toward the past.
std::optional<std::int64_t> rfc3339Seconds(std::string_view text) {
  auto parsed = toolkit::ParseRFC3339(text);
  if (!parsed) return std::nullopt;
  // floor rounds toward the past also before 1970: half a second before the epoch gives -1, where
  // a plain duration_cast would give 0.
  return std::chrono::floor<std::chrono::seconds>(parsed->time).time_since_epoch().count();
}

}  // namespace

errors::Status FieldTime::FromJSON(const json::Value& value) {
  if (!detail::StartRead(*this, value.is_null())) return {};
  switch (value.type()) {
    case json::Value::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      // Plain digits are tried first, so "2024" means 2024 seconds after the epoch and not a year.
      // An RFC 3339 text cannot be mistaken for this form because of its inner dashes.
      if (auto n = detail::ParseDecimalInt64(text)) {
        Value = *n;
        return {};
      }
      if (auto n = rfc3339Seconds(text)) {
        Value = *n;
        return {};
      }
      return std::unexpected(errors::WrapForeign({fmt::format("parsing time \"{}\" as RFC 3339: invalid date-time", text), {}},
                                                 errors::ErrInvalidValue,
                                                 "unable to parse JSON string into timestamp: " + text));
    }
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float: {
      // Numbers are cut toward zero, unlike fractions in date-time texts: -1.5 gives -1.
      auto n = detail::TruncateToInt64(value.get<double>());
      if (!n) return std::unexpected(notATimestamp());
      Value = *n;
      return {};
    }
    // Booleans land here too, although FieldInt64 accepts them.
    default:
      return std::unexpected(notATimestamp());
  }
}

json::Value FieldTime::ToJSON() const { return detail::NullableJSON(*this); }

errors::Status FieldTime::Scan(const SQLColumnValue& column) {
  if (!detail::StartRead(*this, !column.Text)) return {};
  std::string_view type = column.TypeName;
  std::optional<std::int64_t> n;
  // Calendar types go through the timestamp reader, where a bare date means midnight UTC; integer
  // columns are taken as seconds already.
  if (type == "timestamptz" || type == "timestamp" || type == "date") {
    n = detail::ParsePGTimestamp(*column.Text);
  } else if (type == "int8" || type == "int4" || type == "int2") {
    n = detail::ParseDecimalInt64(*column.Text);
  } else {
    return std::unexpected(notScannable(type));
  }
  // The type was acceptable here but its text was not, so the message carries the value as well.
  if (!n) {
    // "infinity" and times beyond the 64-bit range of seconds have no Unix seconds.
    return std::unexpected(
        errors::New(errors::ErrDatabase, fmt::format("unable to read {} value {} as Unix seconds", type, *column.Text)));
  }
  Value = *n;
  return {};
}

}  // namespace dravik::request
