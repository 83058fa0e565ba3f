// A tag of an account's catalogue: its category and value, which written as one text are joined
// by a colon (a tag with an empty value is its category alone).
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"

namespace dravik::tag::db {

struct Tag {
  std::string Category{};  // "tag_category"
  std::string Value{};     // "tag_value"

  json::Value ToJSON() const;

  // Splits a tag text at its first colon: the category before it, the value after it (further
  // colons stay in the value); a text without a colon is all category.
  static Tag Parse(std::string_view text);
};

}  // namespace dravik::tag::db
