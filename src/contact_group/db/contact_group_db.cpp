/*
 * Creates the contact group store, opens transactions on its SQL handle and checks whether a user
 * has a role in the request's account. The other queries of the class follow the same pattern:
 * take the account or user from the context first, then run the statement on the given
 * transaction.
 */
#include "contact_group/db/contact_group_db.h"

#include "request/store_ids.h"
#include "sqldb/query.h"

namespace dravik::contact_group::db {

std::shared_ptr<ContactGroupDB> NewContactGroupDB(std::shared_ptr<sqldb::SQLDB> sql) {
  if (!sql) return nullptr;
  return std::make_shared<ContactGroupDB>(std::move(sql));
}

errors::Result<std::unique_ptr<sqldb::SQLTX>> ContactGroupDB::BeginTx(const request::Context& ctx,
                                                                      const sqldb::TxOptions& options) {
  return sql_->BeginTx(ctx, options);
}

errors::Result<bool> ContactGroupDB::UserInAccount(const request::Context& ctx, sqldb::SQLTX* tx,
                                                   std::int32_t userID) {
  auto account = request::StoreAccountID(ctx);
  if (!account) return std::unexpected(account.error());
  // The account comes from the context, so a caller can ask only about the request's own account.
  sqldb::Query q{.DB = sql_.get(), .Tx = tx,
                 .SQL = "SELECT user_id FROM user_account_role WHERE account_id = $1 AND user_id = $2 LIMIT 1",
                 .Params = {std::int64_t{*account}, std::int64_t{userID}}, .Count = 2};
  std::int32_t found = 0;
  auto st = sqldb::ReadRow(ctx, q, {"invalid user account role query", "unable to scan user account role row", ""},
                           &found);
  if (!st) {
    // No row is the answer "not a member"; other failures are passed on as errors.
    if (sqldb::IsNoRows(st.error())) return false;
    return std::unexpected(st.error());
  }
  return found == userID;
}

}  // namespace dravik::contact_group::db
