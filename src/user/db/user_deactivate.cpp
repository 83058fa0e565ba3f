/*
 * Switches a user off with one UPDATE, drops the user's cached record and returns the number of
 * rows changed.
 */
#include "sqldb/query.h"
#include "user/db/user_db.h"

namespace dravik::user::db {

errors::Result<std::int64_t> UserDB::DeactivateUser(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id) {
  // Built as a delete so that the builder's guard (parameters and a WHERE) applies.
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .Base = "UPDATE users SET active = false WHERE user_id = $1",
                 .Params = {std::int64_t{id}}, .Count = 1, .Type = sqldb::QueryDelete};
  if (auto st = q.Parse(); !st) {
    return std::unexpected(errors::Wrap(st.error(), errors::ErrInvalidValue, "invalid user deactivation query"));
  }
  auto result = q.Exec(ctx);
  if (!result) {
    return std::unexpected(errors::Wrap(result.error(), errors::ErrDatabase, "invalid user deactivation query"));
  }
  // Comes before the context check, so a request that ends after the statement still drops the
  // record.
  forgetUser(ctx, id, "DeactivateUser");
  if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
  // The WHERE tests the id alone, so a user already inactive is counted too, and an unknown id
  // gives 0, not an error.
  auto changed = result->RowsAffected();
  if (!changed) {
    return std::unexpected(errors::Wrap(changed.error(), errors::ErrDatabase, "unable to get users deactivated count"));
  }
  return *changed;
}

}  // namespace dravik::user::db
