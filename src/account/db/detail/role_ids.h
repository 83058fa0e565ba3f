// The roles of a list of invites or member links, looked up in one statement by their names.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "request/context.h"
#include "sqldb/param.h"
#include "sqldb/sqldb.h"

namespace dravik::account::db::detail {

using RoleIDs = std::map<std::string, std::int32_t, std::less<>>;

// The lowest role id of each of the names that a role holds, as the look-up of a single name takes
// it; a name no role holds is missing. A failure is "Database" with the message; an ended request
// fails with its context error.
errors::Result<RoleIDs> RoleIDsByName(const request::Context& ctx, sqldb::SQLDB* db, sqldb::SQLTX* tx,
                                      sqldb::TextArray names, std::string_view message);

}  // namespace dravik::account::db::detail
