/*
 * Converts a catalogue tag to its JSON object and parses a tag text into category and value.
 */
#include "tag/db/tag_record.h"

#include <nlohmann/json.hpp>

namespace dravik::tag::db {

json::Value Tag::ToJSON() const {
  json::Value out = json::Value::object();
  out["tag_category"] = Category;
  out["tag_value"] = Value;
  return out;
}

Tag Tag::Parse(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return {std::string(text), {}};
  // "env:prod:eu" gives "env" and "prod:eu"; ":x" gives an empty category.
  return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

}  // namespace dravik::tag::db
