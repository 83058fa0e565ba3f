// Cancelling accounts, linking them for authorized access, and the default-dashboard test.
#include <nlohmann/json.hpp>

#include "account/db/account_db.h"
#include "account/db/detail/statements.h"
#include "account/db/detail/wrap.h"
#include "request/accessors.h"
#include "toolkit/uuid.h"

namespace dravik::account::db {
namespace {

using detail::wrap;

}  // namespace

// Cancels an account by setting its status instead of removing its row, records that change, links
// two accounts for authorized access, and tests that a dashboard belongs to an account.
// DeleteAccount runs its steps in a fixed order: it updates the account row, drops the cache
// entries of the id and URL that the update returns, then writes the status record with the status
// the row had before. The methods run their SQL through detail::Complete with the caller's tx, and
// check whether the request has ended before they scan a row.
errors::Status AccountDB::DeleteAccount(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id,
                                        const std::optional<std::string>& accountUUID,
                                        const std::optional<std::string>& accountURL, bool /*noCache*/) {
  // Resolved before any statement, so a call without a user changes nothing. The same id later
  // fills user_id in the status record.
  auto userID = request::ContextUserID(ctx);
  if (!userID) {
    return std::unexpected(errors::Wrap(userID.error(), errors::ErrForbidden, "unable to get user id from context"));
  }
  std::string where;
  sqldb::Param key;
  // A UUID wins over a URL, and the numeric id is used just when both are absent. Only the
  // condition's fixed text joins the SQL; the value itself travels as $1.
  if (accountUUID) {
    where = "account_uuid = $1";
    key = *accountUUID;
  } else if (accountURL) {
    where = "account_url = $1";
    key = *accountURL;
  } else {
    where = "account_id = $1";
    key = static_cast<std::int64_t>(id);
  }
  // The status before the cancel comes from the row the update replaces, in the same statement.
  auto q = detail::Complete(db_.get(), tx,
                            "UPDATE accounts a SET status = 'canceled' FROM (SELECT account_id, status FROM accounts "
                            "WHERE " + where + " LIMIT 1 FOR UPDATE) old WHERE a.account_id = old.account_id "
                            "RETURNING a.account_id, COALESCE(a.account_url, ''), old.status", detail::Args(key));
  auto row = q.QueryRow(ctx);
  if (!row) return wrap(row.error(), errors::ErrInvalidValue, "invalid account delete query");
  // An ended request returns the context's own error here instead of whatever Scan would report
  // for a cut-off query.
  if (auto ended = errors::Context(ctx)) return std::unexpected(std::move(*ended));
  std::int32_t accountID = 0;
  std::string url;
  std::optional<std::string> previous;
  // No matching account means no returned row, so Scan fails and the method stops before it
  // touches the cache or the status record. The id scanned here is needed below because a call by
  // UUID or URL may carry an unrelated id argument.
  if (auto st = (*row)->Scan(&accountID, &url, &previous); !st) {
    return wrap(st.error(), errors::ErrDatabase, "unable to scan delete account result");
  }
  invalidateAccount(ctx, "DeleteAccount", accountID, url);

  // An existing record is overwritten first; the insert below runs only if there was none. For an
  // account that was 'active', both statements store previous_status 'active' and current_status
  // 'canceled'; a null old status is passed on as null.
  auto update = detail::Complete(
      db_.get(), tx,
      "UPDATE account_status_updates SET user_id = $2, occurred_on = CURRENT_TIMESTAMP, reason = 'account deleted', "
      "previous_status = $3, current_status = 'canceled' WHERE account_id = $1 RETURNING account_id", detail::Args(accountID, *userID, previous));
  auto updated = update.QueryRow(ctx);
  if (!updated) return wrap(updated.error(), errors::ErrDatabase, "invalid account status updates query");
  if (auto ended = errors::Context(ctx)) return std::unexpected(std::move(*ended));
  std::int32_t returned = 0;
  auto st = (*updated)->Scan(&returned);
  // One returned row is proof enough that a record existed and was updated, so the insert must not
  // run.
  if (st) return {};
  // Only the absence of a row leads on to the insert. Another scan error says nothing about
  // whether a record exists.
  if (!sqldb::IsNoRows(st.error())) {
    return wrap(st.error(), errors::ErrDatabase, "unable to scan account status updates result");
  }
  auto insert = detail::Complete(
      db_.get(), tx,
      "INSERT INTO account_status_updates (account_id, user_id, occurred_on, reason, previous_status, current_status) "
      "VALUES ($1, $2, CURRENT_TIMESTAMP, 'account deleted', $3, 'canceled') RETURNING account_id", detail::Args(accountID, *userID, previous));
  auto inserted = insert.QueryRow(ctx);
  if (!inserted) return wrap(inserted.error(), errors::ErrDatabase, "invalid account status updates insert query");
  if (auto ended = errors::Context(ctx)) return std::unexpected(std::move(*ended));
  if (auto ist = (*inserted)->Scan(&returned); !ist) {
    return wrap(ist.error(), errors::ErrDatabase, "unable to scan account status updates insert");
  }
  return {};
}

// Adds one directed link, and repeating it is harmless. After a call with 10 and 20, a row read of
// account 10 lists 20 in AuthAccessFrom, and one of account 20 lists 10 in AuthAccessTo.
errors::Status AccountDB::CreateAccountsAuthorizedAccess(const request::Context& ctx, sqldb::SQLTX* tx,
                                                         std::int32_t accountID, std::int32_t authorizedAccountID) {
  auto q = detail::Complete(db_.get(), tx,
                            "INSERT INTO accounts_authorized_access (account_id, authorized_account_id) VALUES ($1, $2) "
                            "ON CONFLICT DO NOTHING RETURNING account_id", detail::Args(accountID, authorizedAccountID));
  auto row = q.QueryRow(ctx);
  if (!row) return wrap(row.error(), errors::ErrDatabase, "invalid account authorized access insert query");
  if (auto ended = errors::Context(ctx)) return std::unexpected(std::move(*ended));
  std::int32_t id = 0;
  // ON CONFLICT DO NOTHING returns no row when the pair is already there, so a missing row counts
  // as success and only other scan errors are reported.
  if (auto st = (*row)->Scan(&id); !st && !sqldb::IsNoRows(st.error())) {
    return wrap(st.error(), errors::ErrDatabase, "unable to scan account authorized access insert result");
  }
  return {};
}

errors::Result<std::string> AccountDB::verifyDefaultDashboardExists(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                    std::string_view dashboardUUID,
                                                                    std::int32_t accountID,
                                                                    std::string_view dashboardType) {
  // Malformed text is refused here as an invalid value, before the ::uuid casts in the query could
  // fail on it.
  auto parsed = toolkit::ParseUUID(dashboardUUID);
  if (!parsed) return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid dashboard UUID"));
  // The type in $3 lets at most one of the three joins match: 'custom', 'legacy' or 'service'. The
  // joins test the account through $2 and not through the row of a, so each accounts row gives the
  // same answer and LIMIT 1 may take whichever comes first.
  auto q = detail::Complete(
      db_.get(), tx,
      "SELECT COALESCE(cd.custom_dashboard_uuid, d.dashboard_uuid, c.check_uuid)::text FROM accounts a "
      "LEFT JOIN custom_dashboards cd ON cd.account_id = $2 AND cd.custom_dashboard_uuid = $1::uuid "
      "AND cd.is_active = true AND $3::text = 'custom' "
      "LEFT JOIN dashboards d ON d.account_id = $2 AND d.dashboard_uuid = $1::uuid AND d.active = true "
      "AND $3::text = 'legacy' "
      "LEFT JOIN checks c ON c.account_id = $2 AND c.check_uuid = $1::uuid AND c.active = true "
      "AND $3::text = 'service' LIMIT 1", detail::Args(toolkit::FormatUUID(*parsed), accountID, std::string(dashboardType)));
  auto row = q.QueryRow(ctx);
  if (!row) {
    return wrap(row.error(), errors::ErrInvalidValue, "invalid default dashboard uuid verification query");
  }
  if (auto ended = errors::Context(ctx)) return std::unexpected(std::move(*ended));
  std::optional<std::string> found;
  if (auto st = (*row)->Scan(&found); !st) {
    if (sqldb::IsNoRows(st.error())) {
      return std::unexpected(errors::New(errors::ErrNotFound, "default dashboard uuid not found"));
    }
    return wrap(st.error(), errors::ErrDatabase, "unable to scan account data");
  }
  // This is the usual miss: the left joins still yield a row, but its COALESCE is null. A wrong
  // account, an inactive dashboard and an unknown type all end here.
  if (!found) return std::unexpected(errors::New(errors::ErrNotFound, "default dashboard uuid not found"));
  // The caller gets its own spelling of the UUID back, not the reformatted one used in the query.
  return std::string(dashboardUUID);
}

}  // namespace dravik::account::db
