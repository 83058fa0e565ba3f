// The searchable fields of a store: the columns that list requests may filter, search and order
// on, each found by its column name or one of its outside names.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dravik::sqldb {

enum FieldType : std::uint32_t {
  FieldString = 0,
  FieldInt = 1,
  FieldFloat = 2,
  FieldBool = 3,
  FieldTime = 4,   // whole seconds since the Unix epoch, compared through to_timestamp
  FieldArray = 5,  // one element of an array column
};

// "string", "int", "float", "bool", "time", "array"; "invalid" for any other value.
std::string_view String(FieldType type);

struct Field {
  // Every member has a default so that tables can name only what they use (designated
  // initializers without warnings).
  std::string Name{};        // the column; also the column of ORDER BY and RETURNING
  std::string Expression{};  // an SQL expression compared instead of the column
  std::string Table{};       // the table or alias that qualifies the column
  std::string CID{};         // a resource-id prefix removed from values ("/check_bundle/")
  std::string Alias{};       // the first outside name
  std::vector<std::string> Aliases{};
  FieldType Type = FieldString;
  bool Primary = false;  // the first such field names the category of bare search terms
  std::string Op{};      // a fixed operator that replaces the one of a filter or search term

  // The JSON text ({"name",...,"operator"}, empty fields left out); empty if it cannot be made.
  std::string String() const;
};

// The first field, in table order, whose Alias, Name or one of whose Aliases is the name (exact,
// case-sensitive); null when none is.
const Field* FindField(std::span<const Field> fields, std::string_view name);

}  // namespace dravik::sqldb
