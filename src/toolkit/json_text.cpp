/*
 * Renders JSON values as plain text and extracts whole numbers from them. One recursive function
 * appends each value to a shared output string, calling itself for list items and object members;
 * JSONDefaultText starts it with an empty string, and JSONShown cuts the result.
 */
#include "toolkit/json_text.h"

#include <map>

#include <nlohmann/json.hpp>

#include "json/cut_text.h"
#include "json/integer.h"
#include "toolkit/safe_format.h"

namespace dravik::toolkit {
namespace {

void append(std::string& out, const json::Value& v) {
  if (v.is_object()) {
    // Sorts the keys while holding only pointers to the members, which stay valid because v is not
    // changed during the call.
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
    // Integers take the double route as well, so 1000000 comes out as "1e+06".
    out += DefaultText(FormatArg(v.get<double>()));
  }
}

}  // namespace

std::optional<std::int64_t> JSONTruncatedInt64(const json::Value& value) {
  return json::IntegerOf<std::int64_t>(value, json::Fraction::Truncated);
}

std::string JSONDefaultText(const json::Value& value) {
  std::string out;
  append(out, value);
  return out;
}

std::string JSONShown(const json::Value& value) { return json::CutText(JSONDefaultText(value)); }

}  // namespace dravik::toolkit
