/*
 * Parses TOML text with toml++ and rebuilds its node tree as a JSON value by recursion, handing a
 * failure back as an error text instead of an exception.
 */
#include <sstream>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "config/detail/file_formats.h"

namespace dravik::config::detail {
namespace {

json::Value fromNode(const toml::node& node) {
  if (const auto* table = node.as_table()) {
    json::Value out = json::Value::object();
    for (const auto& [key, child] : *table) out[std::string(key.str())] = fromNode(child);
    return out;
  }
  if (const auto* array = node.as_array()) {
    json::Value out = json::Value::array();
    for (const auto& child : *array) out.push_back(fromNode(child));
    return out;
  }
  if (const auto* s = node.as_string()) return s->get();
  if (const auto* i = node.as_integer()) return i->get();
  if (const auto* f = node.as_floating_point()) return f->get();
  if (const auto* b = node.as_boolean()) return b->get();
  // Dates and times stay in their written form.
  std::ostringstream text;
  // visit passes the leaf in its concrete type, so one insertion serves dates, times and
  // date-times: 1979-05-27 becomes the text "1979-05-27".
  node.visit([&](const auto& leaf) { text << leaf; });
  return text.str();
}

}  // namespace

ParsedTable ReadTOMLTable(std::string_view text) {
  try {
    toml::table table = toml::parse(text);
    return fromNode(table);
  } catch (const toml::parse_error& e) {
    // toml::parse_error derives from std::exception, so its handler has to come first or the line
    // and column would be lost.
    std::ostringstream message;
    message << e.description() << " at line " << e.source().begin.line << ", column " << e.source().begin.column;
    return std::unexpected(message.str());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace dravik::config::detail
