// Each user's default dashboard in an account: read, replaced in one statement, and removed.
#include <fmt/format.h>

#include "custom_dashboard/db/custom_dashboard_db.h"
#include "custom_dashboard/db/detail/store_steps.h"
#include "custom_dashboard/db/uuid_text.h"
#include "sqldb/query.h"

namespace dravik::custom_dashboard::db {
namespace {

// Keeps one default dashboard row for each pair of user and account. A save picks one of three
// prebuilt statements by dashboard type; they differ in the table and column where the dashboard
// is looked up and in the type they store. Reads and deletes take the account from the request
// context, while a save takes it from the record it is given. A delete runs the read first and
// stops with its error when there is no row to remove.
struct Source {
  std::string_view table;
  std::string_view uuidColumn;
  std::string_view kind;
};
// The position of an entry matters: SaveUserDefault builds its statements from indexes 0 to 2 and
// picks one by the same index. A new kind needs an entry here, a statement there and a place in
// IsDashboardType.
constexpr Source kSources[] = {
    {"custom_dashboards", "custom_dashboard_uuid", "custom"},
    {"dashboards", "dashboard_uuid", "legacy"},
    {"checks", "check_uuid", "service"},
};

// The named dashboard must be the account's; when it is not, nothing is written, so the current
// default stays. One statement inserts the default or replaces the one there, so first saves at
// once all end as the one row.
std::string saveSQL(const Source& source) {
  // Table and column names cannot be bound as parameters, so they are formatted in from the
  // constants above, while the caller's values stay $1 to $3. For "legacy" the source becomes
  // dashboards with dashboards.dashboard_uuid = $3.
  return fmt::format(R"(INSERT INTO dashboard_user_defaults (user_id, account_id, dashboard_uuid, dashboard_type)
SELECT $1::integer, {0}.account_id, {0}.{1}, '{2}'::text
FROM {0} WHERE {0}.account_id = $2 AND {0}.{1} = $3 LIMIT 1
ON CONFLICT (user_id, account_id)
DO UPDATE SET dashboard_uuid = EXCLUDED.dashboard_uuid, dashboard_type = EXCLUDED.dashboard_type
RETURNING user_id, account_id, dashboard_uuid::text, dashboard_type)",
                     source.table, source.uuidColumn, source.kind);
}

}  // namespace

errors::Result<UserDefault> CustomDashboardDB::GetUserDefault(const request::Context& ctx, sqldb::SQLTX* tx,
                                                              std::int32_t userID) {
  auto account = detail::RequestAccountNew(ctx);
  if (!account) return std::unexpected(account.error());
  sqldb::Query q{.DB = sql_.get(), .Tx = tx,
                 .SQL = "SELECT user_id, account_id, dashboard_uuid::text, dashboard_type FROM dashboard_user_defaults "
                        "WHERE user_id = $1 AND account_id = $2 LIMIT 1",
                 .Params = {std::int64_t{userID}, std::int64_t{*account}}, .Count = 2};
  UserDefault d;
  // The targets are filled by position, so they must follow the column order of the SELECT.
  auto st = detail::ReadRow(ctx, q,
                            {"invalid dashboard user default query", "unable to scan dashboard user default row",
                             "dashboard user default not found"},
                            &d.UserID, &d.AccountID, &d.DashboardUUID, &d.DashboardType);
  if (!st) return std::unexpected(st.error());
  return d;
}

errors::Result<UserDefault> CustomDashboardDB::SaveUserDefault(const request::Context& ctx, sqldb::SQLTX* tx,
                                                               const UserDefault& d) {
  if (auto st = d.Validate(); !st) return std::unexpected(st.error());
  const Source* source = nullptr;
  for (const auto& s : kSources) {
    // The kinds are distinct, so at most one entry matches and the loop needs no break.
    if (s.kind == d.DashboardType) source = &s;
  }
  // Validate admits only the three kinds.
  if (source == nullptr) return std::unexpected(errors::Validation("dashboard_user_default", "dashboard_type", d.DashboardType));
  // Built once, on the first save that gets here, and in the order of kSources.
  static const std::string kStatements[] = {saveSQL(kSources[0]), saveSQL(kSources[1]), saveSQL(kSources[2])};
  // The pointer difference is the index of the entry: "service" is kSources[2], so kStatements[2]
  // runs.
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .SQL = kStatements[source - kSources],
                 .Params = {std::int64_t{d.UserID}, std::int64_t{d.AccountID}, CanonicalUUID(d.DashboardUUID).value_or("")},
                 .Count = 3};
  auto row = q.QueryRow(ctx);
  if (!row) {
    return std::unexpected(
        errors::Wrap(row.error(), errors::ErrInvalidValue, "invalid save legacy dashboard user default query"));
  }
  if (auto st = detail::Live(ctx); !st) return std::unexpected(st.error());
  UserDefault saved;
  if (auto st = (*row)->Scan(&saved.UserID, &saved.AccountID, &saved.DashboardUUID, &saved.DashboardType); !st) {
    // No row means the SELECT found no such dashboard in the account. Replacing an existing
    // default also returns its row, so it does not end here.
    if (sqldb::IsNoRows(st.error())) return std::unexpected(errors::New(errors::ErrNotFound, "dashboard not found"));
    // The constraint is recognized by its name in the error text; if the schema renames it, a
    // missing user is reported as a database error instead.
    if (errors::ErrorHas(&st.error(), "fk_dashboard_user_defaults_user_id")) {
      return std::unexpected(errors::New(errors::ErrNotFound, "user not found"));
    }
    if (errors::ErrorHas(&st.error(), "fk_dashboard_user_defaults_account_id")) {
      return std::unexpected(errors::New(errors::ErrNotFound, "account not found"));
    }
    return std::unexpected(
        errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan dashboard user default save result"));
  }
  return saved;
}

errors::Result<std::int64_t> CustomDashboardDB::DeleteUserDefault(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                  std::int32_t userID) {
  auto account = detail::RequestAccountNew(ctx);
  if (!account) return std::unexpected(account.error());
  if (auto found = GetUserDefault(ctx, tx, userID); !found) return std::unexpected(found.error());
  sqldb::Query q{.DB = sql_.get(), .Tx = tx,
                 .SQL = "DELETE FROM dashboard_user_defaults WHERE user_id = $1 AND account_id = $2",
                 .Params = {std::int64_t{userID}, std::int64_t{*account}}, .Count = 2};
  auto count = detail::ChangedRows(ctx, q.Exec(ctx), "invalid dashboard user default delete query",
                                   "unable to get dashboard user default delete count");
  // The row was there at the lookup, so zero means it went away in between. A failed count skips
  // this test and is returned as it is.
  if (count && *count == 0) return std::unexpected(errors::New(errors::ErrNotFound, "dashboard user default not found"));
  return count;
}

}  // namespace dravik::custom_dashboard::db
