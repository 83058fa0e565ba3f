// Custom dashboards: the account's list, one by UUID, the insert-or-update save and the delete
// that takes the dashboard's favorites, widgets and unshared metric queries with it.
#include <fmt/format.h>

#include "custom_dashboard/db/custom_dashboard_db.h"
#include "custom_dashboard/db/detail/store_steps.h"
#include "custom_dashboard/db/uuid_text.h"
#include "sqldb/field.h"
#include "sqldb/query.h"
#include "sqldb/row_lock.h"

namespace dravik::custom_dashboard::db {
namespace {

// The order is a contract: ScanDashboard and GetCustomDashboardByID read the columns by position,
// so a column added here needs a target at the same place in both. Times leave the database as
// whole Unix seconds.
constexpr std::string_view kColumns =
    "custom_dashboards.custom_dashboard_uuid::text, custom_dashboards.account_id, custom_dashboards.title, "
    "custom_dashboards.created_by, EXTRACT(epoch FROM custom_dashboards.created_on)::bigint, "
    "custom_dashboards.last_modified_by, EXTRACT(epoch FROM custom_dashboards.last_modified_on)::bigint, "
    "custom_dashboards.is_active, custom_dashboards.is_private, custom_dashboards.tabs, custom_dashboards.options";

const std::string kListSQL = fmt::format("SELECT {} FROM custom_dashboards WHERE custom_dashboards.account_id = $1",
                                         kColumns);
// The account condition makes another account's dashboard read as not found, which is also how a
// save learns that it cannot update that UUID.
const std::string kByIDSQL = fmt::format(
    "SELECT {} FROM custom_dashboards WHERE custom_dashboards.custom_dashboard_uuid = $1 "
    "AND custom_dashboards.account_id = $2 LIMIT 1",
    kColumns);

// A taken UUID gives no row instead of a key error. That matters because an error would abort the
// whole PostgreSQL transaction, and the second attempt in saveCustomDashboard could not run. The
// user in $4 becomes both creator and last writer.
constexpr std::string_view kInsertSQL =
    "INSERT INTO custom_dashboards (custom_dashboard_uuid, account_id, title, created_by, created_on, "
    "last_modified_by, last_modified_on, is_active, is_private, tabs, options) "
    "VALUES ($1, $2, $3, $4, CURRENT_TIMESTAMP, $4, CURRENT_TIMESTAMP, $5, $6, $7, $8) "
    "ON CONFLICT (custom_dashboard_uuid) DO NOTHING RETURNING custom_dashboard_uuid::text";

// Numbers its parameters as kInsertSQL does, from $1 for the UUID to $8 for the options. The
// creator and the creation time are not set, so they survive each update.
constexpr std::string_view kUpdateSQL =
    "UPDATE custom_dashboards SET title = $3, last_modified_by = $4, last_modified_on = CURRENT_TIMESTAMP, "
    "is_active = $5, is_private = $6, tabs = $7, options = $8 "
    "WHERE custom_dashboard_uuid = $1 AND account_id = $2 RETURNING custom_dashboard_uuid::text";

// One statement, so all four deletes happen or none does. PostgreSQL runs the WITH parts to the
// end although the main DELETE does not read them, and reports only the main DELETE's row count.
constexpr std::string_view kDeleteSQL = R"(WITH delete_custom_dashboard_user_favorites AS (
  DELETE FROM custom_dashboard_user_favorites WHERE custom_dashboard_uuid = $1
), delete_metric_queries AS (
  DELETE FROM custom_dashboard_metric_queries
  WHERE query_uuid = ANY($3) AND account_id = $2 AND is_shared = false
), delete_widgets AS (
  DELETE FROM custom_dashboard_widgets WHERE custom_dashboard_uuid = $1
)
DELETE FROM custom_dashboards WHERE custom_dashboard_uuid = $1 AND account_id = $2)";

// The fields a list request can refer to; tabs and options have no entry. The aliases are not all
// the keys of the dashboard's JSON: the creation time is "_created_on" here but "_created" there,
// and the active flag "_is_active" but "active".
const sqldb::Field kSearchFields[] = {
    {.Name = "custom_dashboard_uuid", .Table = "custom_dashboards", .CID = "/custom_dashboard/", .Alias = "_cid"},
    {.Name = "account_id", .Table = "custom_dashboards", .CID = "/account/", .Alias = "_account_id",
     .Type = sqldb::FieldInt},
    {.Name = "title", .Table = "custom_dashboards", .Alias = "title", .Primary = true},
    {.Name = "created_by", .Table = "custom_dashboards", .CID = "/user/", .Alias = "_created_by",
     .Type = sqldb::FieldInt},
    {.Name = "created_on", .Table = "custom_dashboards", .Alias = "_created_on", .Type = sqldb::FieldTime},
    {.Name = "last_modified_by", .Table = "custom_dashboards", .CID = "/user/", .Alias = "_last_modified_by",
     .Type = sqldb::FieldInt},
    {.Name = "last_modified_on", .Table = "custom_dashboards", .Alias = "_last_modified_on",
     .Type = sqldb::FieldTime},
    {.Name = "is_active", .Table = "custom_dashboards", .Alias = "_is_active", .Type = sqldb::FieldBool},
    {.Name = "is_private", .Table = "custom_dashboards", .Alias = "_is_private", .Type = sqldb::FieldBool},
};

// saveCustomDashboard recognizes a missing dashboard by this text, and GetCustomDashboardByID
// gives the same text for a UUID without a row. Change it in all three places or a save under a
// new UUID fails instead of inserting.
errors::Error notFound() { return errors::New(errors::ErrNotFound, "custom dashboard not found"); }

// Presence decides, not the value: a wanted false replaces a stored true, and a wanted empty
// string replaces a stored text. Only an absent wanted value falls back to the stored one.
template <class T>
std::optional<T> either(const std::optional<T>& wanted, const std::optional<T>& stored) {
  return wanted ? wanted : stored;
}

}  // namespace

namespace detail {

// An empty base selects kListSQL. Another base has to use $1 for the account as well, because that
// is the one parameter bound here.
sqldb::Query DashboardListQuery(sqldb::SQLDB* db, sqldb::SQLTX* tx, const std::optional<sqldb::QueryRequest>& req,
                                std::int32_t account, std::string_view base) {
  return sqldb::Query{.DB = db, .Tx = tx, .Req = req, .Base = base.empty() ? kListSQL : std::string(base),
                      .Fields = kSearchFields, .Params = {std::int64_t{account}}, .Count = 1};
}

// Reads the columns in the order of kColumns; a row from a different base statement must have the
// same layout.
errors::Status ScanDashboard(sqldb::SQLRows& row, CustomDashboard& d) {
  return row.Scan(&d.CustomDashboardUUID, &d.AccountID, &d.Title, &d.CreatedBy, &d.CreatedOn, &d.LastModifiedBy,
                  &d.LastModifiedOn, &d.IsActive, &d.IsPrivate, &d.Tabs, &d.Options);
}

}  // namespace detail

// Supplies the statement, the search fields, the messages and the row reader, and leaves the
// reading of the page to detail::ReadAccountPage.
errors::Result<Page<CustomDashboard>> CustomDashboardDB::GetCustomDashboards(
    const request::Context& ctx, sqldb::SQLTX* tx, const std::optional<sqldb::QueryRequest>& req) {
  return detail::ReadAccountPage<CustomDashboard>(ctx, sql_.get(), tx, req, kListSQL, kSearchFields,
                                                 detail::kDashboardListMessages, detail::ScanDashboard);
}

errors::Result<CustomDashboard> CustomDashboardDB::GetCustomDashboardByID(const request::Context& ctx,
                                                                          sqldb::SQLTX* tx, std::string_view id) {
  auto account = detail::RequestAccount(ctx);
  if (!account) return std::unexpected(account.error());
  auto uuid = CanonicalUUID(id);
  // A text that is no UUID can name no row, so it is answered here without a query.
  if (!uuid) return std::unexpected(notFound());
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .SQL = kByIDSQL, .Params = {*uuid, std::int64_t{*account}}, .Count = 2};
  CustomDashboard d;
  auto st = detail::ReadRow(ctx, q,
                            {"invalid custom dashboard ID search query", "unable to scan custom dashboard by ID row",
                             "custom dashboard not found"},
                            &d.CustomDashboardUUID, &d.AccountID, &d.Title, &d.CreatedBy, &d.CreatedOn,
                            &d.LastModifiedBy, &d.LastModifiedOn, &d.IsActive, &d.IsPrivate, &d.Tabs, &d.Options);
  if (!st) return std::unexpected(st.error());
  return d;
}

// Validates before the transaction is entered, so a broken rule costs no database work. The lambda
// must use own, the transaction it is handed, and not tx.
errors::Result<CustomDashboard> CustomDashboardDB::SaveCustomDashboard(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                       const CustomDashboard& d) {
  if (auto st = d.Validate(); !st) return std::unexpected(st.error());
  return sqldb::InTransaction<CustomDashboard>(ctx, *sql_, tx,
                                               [&](sqldb::SQLTX* own) { return saveCustomDashboard(ctx, own, d); });
}

// False means there is no row, and then nothing is locked: two transactions that create the same
// UUID do not wait for each other here but at the insert, on the unique key.
errors::Result<bool> CustomDashboardDB::lockCustomDashboard(const request::Context& ctx, sqldb::SQLTX* tx,
                                                            const std::string& uuid, std::int32_t account) {
  return sqldb::LockRow(ctx, tx,
                        "SELECT custom_dashboard_uuid FROM custom_dashboards WHERE custom_dashboard_uuid = $1 "
                        "AND account_id = $2 FOR UPDATE",
                        {uuid, std::int64_t{account}}, "invalid custom dashboard lock query");
}

errors::Result<bool> CustomDashboardDB::LockCustomDashboard(const request::Context& ctx, sqldb::SQLTX* tx,
                                                            std::string_view id) {
  auto account = detail::RequestAccount(ctx);
  if (!account) return std::unexpected(account.error());
  auto uuid = CanonicalUUID(id);
  // No UUID, so no row to hold: this is false and not an error.
  if (!uuid) return false;
  return lockCustomDashboard(ctx, tx, *uuid, *account);
}

errors::Result<bool> CustomDashboardDB::ShareCustomDashboard(const request::Context& ctx, sqldb::SQLTX* tx,
                                                             std::string_view id) {
  auto account = detail::RequestAccount(ctx);
  if (!account) return std::unexpected(account.error());
  auto uuid = CanonicalUUID(id);
  if (!uuid) return false;
  // A key share: it waits for a delete (and a save) of the dashboard, which take the row for
  // update, but not for other holders of a share.
  return sqldb::LockRow(ctx, tx,
                        "SELECT custom_dashboard_uuid FROM custom_dashboards WHERE custom_dashboard_uuid = $1 "
                        "AND account_id = $2 FOR KEY SHARE",
                        {*uuid, std::int64_t{*account}}, "invalid custom dashboard lock query");
}

// Locks and reads the stored dashboard, then updates it with the merged fields or inserts a new
// one, and reads the result back. Say the caller sends a UUID that another account has. The first
// pass finds nothing for this account, and its insert returns no row, so taken is set. The second
// pass looks again, still finds nothing, draws a fresh UUID and inserts under that one.
errors::Result<CustomDashboard> CustomDashboardDB::saveCustomDashboard(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                       const CustomDashboard& d) {
  auto account = detail::RequestAccount(ctx);
  if (!account) return std::unexpected(account.error());
  auto user = detail::RequestUser(ctx);
  if (!user) return std::unexpected(user.error());

  // Empty from here on means that no UUID was chosen: the first pass then skips the lock and the
  // read and draws a fresh one.
  std::string uuid = d.CustomDashboardUUID.empty() ? std::string() : CanonicalUUID(d.CustomDashboardUUID).value_or("");
  // A UUID the caller chose may be another account's: the insert then finds it taken, and the
  // dashboard is created under a new UUID instead of failing on the key (as a graph save does
  // with another account's graph id). The one look again first lets a concurrent create of the
  // same dashboard by this account win, and this save update it.
  bool taken = false;
  errors::Status st;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::optional<CustomDashboard> stored;
    if (!uuid.empty()) {
      // Held to the commit: a save of the dashboard under way commits first and is merged with,
      // and a delete under way leaves none (this save then creates it under its UUID).
      if (auto locked = lockCustomDashboard(ctx, tx, uuid, *account); !locked) return std::unexpected(locked.error());
      // Read after the lock, because values read before it could be replaced by another save in
      // the meantime, and the merge would write the old ones back.
      auto found = GetCustomDashboardByID(ctx, tx, uuid);
      if (found) {
        stored = std::move(*found);
      } else if (!errors::ErrorHas(&found.error(), "custom dashboard not found")) {
        // Any other failure ends the save. Treated as a missing dashboard, it would lead to an
        // insert.
        return std::unexpected(found.error());
      }
    }
    sqldb::Query q{.DB = sql_.get(), .Tx = tx};
    if (stored) {
      // The rule applies to the merged title: a save without a title keeps the stored one, but an
      // explicit empty title is refused even when one is stored.
      auto title = either(d.Title, stored->Title);
      if (!title || title->empty()) {
        return std::unexpected(errors::Validation("custom_dashboard", "title", "must be provided"));
      }
      q.SQL = kUpdateSQL;
      q.Params = {uuid,
                  std::int64_t{*account},
                  *title,
                  std::int64_t{*user},
                  sqldb::ToParam(either(d.IsActive, stored->IsActive)),
                  sqldb::ToParam(either(d.IsPrivate, stored->IsPrivate)),
                  sqldb::ToParam(either(d.Tabs, stored->Tabs)),
                  sqldb::ToParam(either(d.Options, stored->Options))};
    } else {
      // A UUID the caller chose is kept for the first insert and given up only after that insert
      // found it taken.
      if (uuid.empty() || taken) {
        auto fresh = NewRandomUUID("unable to generate new custom dashboard UUID");
        if (!fresh) return std::unexpected(fresh.error());
        uuid = std::move(*fresh);
      }
      if (!d.Title || d.Title->empty()) {
        return std::unexpected(errors::Validation("custom_dashboard", "title", "must be provided"));
      }
      q.SQL = kInsertSQL;
      // Only a first save fills in defaults: a dashboard that says nothing of its flags is active
      // and not private. Tabs and options may be absent.
      q.Params = {uuid,
                  std::int64_t{*account},
                  *d.Title,
                  std::int64_t{*user},
                  d.IsActive.value_or(true),
                  d.IsPrivate.value_or(false),
                  sqldb::ToParam(d.Tabs),
                  sqldb::ToParam(d.Options)};
    }
    q.Count = static_cast<std::int64_t>(q.Params.size());
    std::string saved;
    st = detail::ReadRow(ctx, q,
                         {"invalid save custom dashboard query", "unable to scan custom dashboard save result", ""},
                         &saved);
    // Read again instead of built from d, so the caller gets the merged fields and the times the
    // database set.
    if (st) return GetCustomDashboardByID(ctx, tx, saved);
    // A second pass helps only an insert that returned no row, which means that its UUID was
    // taken. An update without a row, or another error, would not get better by repeating it.
    if (stored || !sqldb::IsNoRows(st.error())) break;
    taken = true;
  }
  // Reached by the break, or when the inserts of both passes found their UUID taken.
  return std::unexpected(st.error());
}

// A text that is no UUID counts as zero dashboards deleted, without a transaction. Otherwise the
// lock and the delete share one transaction.
errors::Result<std::int64_t> CustomDashboardDB::DeleteCustomDashboard(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                      std::string_view id,
                                                                      const std::vector<std::string>& queryUUIDs) {
  auto account = detail::RequestAccount(ctx);
  if (!account) return std::unexpected(account.error());
  auto uuid = CanonicalUUID(id);
  if (!uuid) return 0;
  return sqldb::InTransaction<std::int64_t>(ctx, *sql_, tx, [&](sqldb::SQLTX* own) -> errors::Result<std::int64_t> {
    // The dashboard's row before its favorites, widgets and queries, in the order a save takes them.
    if (auto locked = lockCustomDashboard(ctx, own, *uuid, *account); !locked) return std::unexpected(locked.error());
    // The parameters follow kDeleteSQL: the dashboard, the account, and the list of query UUIDs
    // that ANY($3) compares with.
    sqldb::Query q{.DB = sql_.get(), .Tx = own, .SQL = std::string(kDeleteSQL),
                   .Params = {*uuid, std::int64_t{*account}, CanonicalUUIDs(queryUUIDs)}, .Count = 3};
    return detail::ChangedRows(ctx, q.Exec(ctx), "invalid custom dashboard delete query",
                               "unable to get custom dashboard delete count");
  });
}

}  // namespace dravik::custom_dashboard::db
