/*
 * Writes each kind of statement argument as PostgreSQL text, choosing the form by the variant's
 * current alternative.
 */
#include "sqldb/param.h"

#include <fmt/format.h>

namespace dravik::sqldb {
namespace {

// Quotes keep commas, braces and the word NULL inside an element from being read as array syntax.
// The text a"b becomes "a\"b".
void appendQuotedElement(std::string& out, const std::string& text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

struct textOf {
  std::optional<std::string> operator()(Null) const { return std::nullopt; }
  std::optional<std::string> operator()(bool value) const { return value ? "true" : "false"; }
  std::optional<std::string> operator()(std::int64_t value) const { return std::to_string(value); }
  // fmt writes the shortest digits that read back as the same double, where std::to_string would
  // stop at six decimals.
  std::optional<std::string> operator()(double value) const { return fmt::format("{}", value); }
  std::optional<std::string> operator()(const std::string& value) const { return value; }
  // Numbers need no quotes: 1 and -2 give {1,-2}, and no values give {}.
  std::optional<std::string> operator()(const Int64Array& values) const {
    return "{" + fmt::format("{}", fmt::join(values, ",")) + "}";
  }
  std::optional<std::string> operator()(const TextArray& values) const {
    std::string out = "{";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ',';
      appendQuotedElement(out, values[i]);
    }
    return out + "}";
  }
};

}  // namespace

std::optional<std::string> ParamText(const Param& param) { return std::visit(textOf{}, param); }

}  // namespace dravik::sqldb
