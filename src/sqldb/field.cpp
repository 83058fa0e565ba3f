/*
 * Gives fields their printed form and finds them by name in a table.
 */
#include "sqldb/field.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "json/json.h"

namespace dravik::sqldb {

std::string_view String(FieldType type) {
  switch (type) {
    case FieldString:
      return "string";
    case FieldInt:
      return "int";
    case FieldFloat:
      return "float";
    case FieldBool:
      return "bool";
    case FieldTime:
      return "time";
    case FieldArray:
      return "array";
  }
  // Reached by numbers outside the enumerators, which the fixed underlying type allows.
  return "invalid";
}

std::string Field::String() const {
  json::Value out = json::Value::object();
  auto put = [&](const char* key, const std::string& value) {
    if (!value.empty()) out[key] = value;
  };
  put("name", Name);
  put("expression", Expression);
  put("table", Table);
  put("cid", CID);
  put("alias", Alias);
  if (!Aliases.empty()) out["aliases"] = Aliases;
  // Written as a number, and left out for FieldString, the default: a field with Name "id" and
  // Type FieldInt gets "name" as "id" and "type" as 1.
  if (Type != FieldString) out["type"] = static_cast<std::uint32_t>(Type);
  if (Primary) out["primary"] = true;
  put("operator", Op);
  return json::Write(out);
}

// An earlier field's alias wins over a later field's column name, so table order matters. The
// pointer is into the caller's table and lives only as long as that does.
const Field* FindField(std::span<const Field> fields, std::string_view name) {
  for (const auto& field : fields) {
    if (field.Alias == name || field.Name == name ||
        std::find(field.Aliases.begin(), field.Aliases.end(), name) != field.Aliases.end()) {
      return &field;
    }
  }
  return nullptr;
}

}  // namespace dravik::sqldb
