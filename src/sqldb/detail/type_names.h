#pragma once

#include <string_view>

#include <libpq-fe.h>

namespace dravik::sqldb::detail {

// PostgreSQL's name of a built-in type ("int8", "_text"); empty for other types (enums, composite
// and other user-defined types), whose text is still readable as a string.
std::string_view TypeName(Oid oid);

}  // namespace dravik::sqldb::detail
