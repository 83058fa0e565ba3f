/*
 * Looks up a whole list of role names in one statement and collects the rows into a map from name
 * to id. Names without a role simply yield no row, so callers must check for them.
 */
#include "account/db/detail/role_ids.h"

#include "account/db/detail/statements.h"
#include "account/db/detail/wrap.h"

namespace dravik::account::db::detail {

errors::Result<RoleIDs> RoleIDsByName(const request::Context& ctx, sqldb::SQLDB* db, sqldb::SQLTX* tx,
                                      sqldb::TextArray names, std::string_view message) {
  // DISTINCT ON keeps the first row of each name, and ordering by role_id second makes that the
  // lowest: ids 7 and 3 under one name give 3.
  auto q = Complete(db, tx,
                    "SELECT DISTINCT ON (role_name) role_name, role_id FROM roles WHERE role_name = ANY($1::text[]) "
                    "ORDER BY role_name, role_id",
                    {std::move(names)});
  auto rows = q.QueryRows(ctx);
  if (!rows) return wrap(rows.error(), errors::ErrDatabase, std::string(message));
  RoleIDs out;
  while ((*rows)->Next()) {
    std::string name;
    std::int32_t id = 0;
    if (auto st = (*rows)->Scan(&name, &id); !st) return wrap(st.error(), errors::ErrDatabase, std::string(message));
    out.emplace(std::move(name), id);
  }
  // Asked after the loop, so that a failure reported here discards the partly filled map.
  if (auto st = (*rows)->Err(); !st) return wrap(st.error(), errors::ErrDatabase, std::string(message));
  if (auto ended = errors::Context(ctx)) return std::unexpected(std::move(*ended));
  return out;
}

}  // namespace dravik::account::db::detail
