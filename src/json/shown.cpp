/*
 * Chooses the text by the value's kind; strings bypass the JSON writer and so carry no quotes or
 * escapes.
 */
#include "json/shown.h"

#include "json/cut_text.h"

#include <nlohmann/json.hpp>

namespace dravik::json {

std::string Shown(const Value& value) {
  if (value.is_string()) return CutText(value.get_ref<const std::string&>());
  if (value.is_null()) return "<nil>";
  return CutText(Write(value, WriteOptions{.escapeHTML = false}));
}

}  // namespace dravik::json
