#include "json/shown.h"

#include <nlohmann/json.hpp>

namespace dravik::json {

std::string Shown(const Value& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "<nil>";
  return Write(value, WriteOptions{.escapeHTML = false});
}

}  // namespace dravik::json
