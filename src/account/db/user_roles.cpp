// A user's roles are read as the user store reads them: the account store writes the same user
// cache record, so both must fill its roles alike.
#include "account/db/account_db.h"

#include <nlohmann/json.hpp>
#include "user/db/user_roles.h"

namespace dravik::account::db {

errors::Result<UserRoles> AccountDB::GetUserRoles(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t userID) {
  return user::db::ReadUserRoles(ctx, db_.get(), tx, userID);
}

}  // namespace dravik::account::db
