/*
 * Turns a stored JSON value into the type an accessor asks for, switching on the value's JSON type
 * and falling back to empty, false or zero when nothing fits. Texts go through the toolkit
 * parsers, whose failures become the same fallbacks. The narrower integer conversions build on
 * ToInt64, and ToTextList builds on ToText and SplitFields. The functions share no state, so they
 * can be called in any order. A caller cannot tell a fallback from a stored zero or empty text.
 */
#include "config/detail/convert.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "toolkit/duration.h"
#include "toolkit/parse_number.h"

namespace dravik::config::detail {
namespace {

// 2^63, which a double holds exactly; the largest int64, 2^63 - 1, would round up to this same
// value.
constexpr double kTwoTo63 = 9223372036854775808.0;

// A float cut toward zero, when the result fits 64 bits.
std::optional<std::int64_t> truncated(double value) {
  // NaN would pass both range comparisons below, and casting it to an integer is undefined.
  if (!std::isfinite(value)) return std::nullopt;
  double cut = std::trunc(value);
  // The bounds differ on purpose: -2^63 is a valid int64 but 2^63 is not. Cutting comes first, so
  // 3.9 gives 3 and -3.9 gives -3.
  if (cut >= kTwoTo63 || cut < -kTwoTo63) return std::nullopt;
  return static_cast<std::int64_t>(cut);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string FloatText(double value) {
  // Fixed notation writes out every zero: the largest double takes 309 digits and the smallest
  // ones well over 320 characters, so a buffer sized for exponent notation would not do.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc{}) return {};
  return std::string(buf, end);
}

std::vector<std::string> SplitFields(std::string_view text) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    // Trailing white space leaves start at the end of the text, and this test keeps that from
    // adding an empty field.
    if (i > start) fields.emplace_back(text.substr(start, i - start));
  }
  return fields;
}

// Numbers and flags are written out as text; null, arrays and objects give an empty text.
std::string ToText(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::string:
      return value.get_ref<const std::string&>();
    case json::Value::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case json::Value::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case json::Value::value_t::number_float:
      return FloatText(value.get<double>());
    case json::Value::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    default:
      return {};
  }
}

// A text is split at white space, so "a b" gives two items, while a lone number or flag gives a
// list of one.
std::vector<std::string> ToTextList(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::string:
      return SplitFields(value.get_ref<const std::string&>());
    case json::Value::value_t::array: {
      std::vector<std::string> items;
      items.reserve(value.size());
      // Array items are not split: ["a b", 3] gives "a b" and "3". An item without a text form,
      // such as null, becomes an empty text, so the count and positions stay the same.
      for (const auto& item : value) items.push_back(ToText(item));
      return items;
    }
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float:
    case json::Value::value_t::boolean:
      return {ToText(value)};
    default:
      return {};
  }
}

// A number is true when it is not zero, so 0.5 counts as true although ToInt64 cuts it to 0.
bool ToBool(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::string:
      return toolkit::ParseBool(value.get_ref<const std::string&>()).value_or(false);
    case json::Value::value_t::boolean:
      return value.get<bool>();
    case json::Value::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case json::Value::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case json::Value::value_t::number_float:
      return value.get<double>() != 0;
    default:
      return false;
  }
}

std::int64_t ToInt64(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::string:
      return toolkit::ParseIntLenient(value.get_ref<const std::string&>()).value_or(0);
    case json::Value::value_t::number_integer:
      return value.get<std::int64_t>();
    case json::Value::value_t::number_unsigned: {
      auto u = value.get<std::uint64_t>();
      // A value above the int64 range gives the fallback 0 instead of wrapping to a negative
      // number.
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(u);
    }
    case json::Value::value_t::number_float:
      return truncated(value.get<double>()).value_or(0);
    case json::Value::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    default:
      return 0;
  }
}

// Range handling happens in two stages: ToInt64 first turns what does not fit 64 bits into 0, then
// the cut to 32 bits turns 4294967297 into 1.
std::int32_t ToInt32(const json::Value& value) {
  // The low 32 bits: a value beyond the 32-bit range wraps.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(ToInt64(value))));
}

std::uint64_t ToUint64(const json::Value& value) {
  // Unsigned values are taken directly because ToInt64 would turn those above 2^63 - 1 into 0.
  // Everything else goes through the signed path, where a negative result becomes 0.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  std::int64_t signedValue = ToInt64(value);
  return signedValue < 0 ? 0 : static_cast<std::uint64_t>(signedValue);
}

double ToFloat64(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::string:
      return toolkit::ParseFloat(value.get_ref<const std::string&>()).value_or(0);
    case json::Value::value_t::number_integer:
      return static_cast<double>(value.get<std::int64_t>());
    case json::Value::value_t::number_unsigned:
      return static_cast<double>(value.get<std::uint64_t>());
    case json::Value::value_t::number_float:
      return value.get<double>();
    case json::Value::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    default:
      return 0;
  }
}

// A plain number counts nanoseconds, so 1500000000 is 1.5 seconds; a text is left to the duration
// parser. Unlike in ToInt64, a flag gives zero here.
std::chrono::nanoseconds ToDuration(const json::Value& value) {
  using std::chrono::nanoseconds;
  switch (value.type()) {
    case json::Value::value_t::string:
      return toolkit::ParseSettingDuration(value.get_ref<const std::string&>()).value_or(nanoseconds{0});
    case json::Value::value_t::number_integer:
      return nanoseconds{value.get<std::int64_t>()};
    case json::Value::value_t::number_unsigned: {
      auto u = value.get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? nanoseconds{0}
                 : nanoseconds{static_cast<std::int64_t>(u)};
    }
    case json::Value::value_t::number_float:
      // The fraction of a nanosecond is cut off, and a value outside the int64 range gives zero.
      return nanoseconds{truncated(value.get<double>()).value_or(0)};
    default:
      return nanoseconds{0};
  }
}

}  // namespace dravik::config::detail
