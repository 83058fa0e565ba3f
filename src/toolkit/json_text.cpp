#include "toolkit/json_text.h"

#include <cmath>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "toolkit/safe_format.h"

namespace dravik::toolkit {
namespace {

void append(std::string& out, const json::Value& v) {
  if (v.is_object()) {
    std::map<std::string, const json::Value*> sorted;
    for (const auto& [key, member] : v.items()) sorted.emplace(key, &member);
    out += "map[";
    bool first = true;
    for (const auto& [key, member] : sorted) {
      if (!first) out += ' ';
      first = false;
      out += key;
      out += ':';
      append(out, *member);
    }
    out += ']';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ' ';
      first = false;
      append(out, item);
    }
    out += ']';
  } else if (v.is_string()) {
    out += v.get_ref<const std::string&>();
  } else if (v.is_null()) {
    out += "<nil>";
  } else if (v.is_boolean()) {
    out += v.get<bool>() ? "true" : "false";
  } else {
    out += DefaultText(FormatArg(v.get<double>()));
  }
}

}  // namespace

std::optional<std::int64_t> JSONTruncatedInt64(const json::Value& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (!value.is_number_float()) return std::nullopt;
  const double d = std::trunc(value.get<double>());
  // 2^63 is exact as a double; every double below it and from -2^63 up converts.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

std::string JSONDefaultText(const json::Value& value) {
  std::string out;
  append(out, value);
  return out;
}

}  // namespace dravik::toolkit
