// The read of a user's roles that the user store and the account store share, so that both build
// the roles of the user cache record from the same statement.
#pragma once

#include <cstdint>

#include "errors/errors.h"
#include "request/context.h"
#include "sqldb/sqldb.h"
#include "user/db/store.h"

namespace dravik::user::db {

// The user's roles by account (accounts not inactive, at most 21 role links), with the access
// grants between those accounts; run in the transaction when one is given, else on the handle.
errors::Result<user::UserRoles> ReadUserRoles(const request::Context& ctx, sqldb::SQLDB* sql, sqldb::SQLTX* tx,
                                              std::int32_t userID);

}  // namespace dravik::user::db
