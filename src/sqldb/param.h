// One argument of an SQL statement, bound to its numbered placeholder by the SQL handle. Values
// from requests reach the database only this way, never inside the statement text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace dravik::sqldb {

using Null = std::monostate;
using Int64Array = std::vector<std::int64_t>;
using TextArray = std::vector<std::string>;

using Param = std::variant<Null, bool, std::int64_t, double, std::string, Int64Array, TextArray>;

// The PostgreSQL text form of the value ("t"/"f" are written "true"/"false", arrays as "{...}"
// with every text element quoted), or nothing for NULL. PostgreSQL texts hold no NUL character;
// the builder refuses such values before they get here.
std::optional<std::string> ParamText(const Param& param);

}  // namespace dravik::sqldb
