/*
 * Builds the custom dashboard store around an SQL handle, opens transactions on that handle and
 * checks whether a user has a role in an account. The role check runs in the transaction it is
 * given and tells a user without a role (false) from a query that failed (an error).
 */
#include "custom_dashboard/db/custom_dashboard_db.h"

#include "custom_dashboard/db/detail/store_steps.h"
#include "sqldb/query.h"

namespace dravik::custom_dashboard::db {

std::shared_ptr<CustomDashboardDB> NewCustomDashboardDB(std::shared_ptr<sqldb::SQLDB> sql) {
  if (!sql) return nullptr;
  return std::make_shared<CustomDashboardDB>(std::move(sql));
}

errors::Result<std::unique_ptr<sqldb::SQLTX>> CustomDashboardDB::BeginTx(const request::Context& ctx,
                                                                         const sqldb::TxOptions& options) {
  return sql_->BeginTx(ctx, options);
}

errors::Result<bool> CustomDashboardDB::UserHasAccountRole(const request::Context& ctx, sqldb::SQLTX* tx,
                                                           std::int32_t userID, std::int32_t accountID) {
  sqldb::Query q{.DB = sql_.get(), .Tx = tx,
                 .SQL = "SELECT DISTINCT user_id FROM user_account_role WHERE account_id = $1 AND user_id = $2",
                 .Params = {std::int64_t{accountID}, std::int64_t{userID}}, .Count = 2};
  auto row = q.QueryRow(ctx);
  if (!row) return std::unexpected(errors::Wrap(row.error(), errors::ErrInvalidValue, "invalid user account role query"));
  // Tested before the scan, so that a failure of the context is returned as it is and is not
  // reported as a scan error or taken for a missing role.
  if (auto st = detail::Live(ctx); !st) return std::unexpected(st.error());
  std::int32_t found = 0;
  if (auto st = (*row)->Scan(&found); !st) {
    if (sqldb::IsNoRows(st.error())) return false;
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan user account role row"));
  }
  return found == userID;
}

}  // namespace dravik::custom_dashboard::db
