// Dashboard metric queries of the request's account: the list, reads by UUID, the
// insert-or-update save and the two deletes (one query whatever it is, or the unshared ones of a
// list).
#include <fmt/format.h>

#include "custom_dashboard/db/custom_dashboard_db.h"
#include "custom_dashboard/db/detail/store_steps.h"
#include "custom_dashboard/db/uuid_text.h"
#include "sqldb/field.h"
#include "sqldb/query.h"
#include "sqldb/row_lock.h"

namespace dravik::custom_dashboard::db {
namespace {

// Columns are read by position, so their order has to stay that of the Scan arguments in scanQuery
// and GetMetricQueryByID.
constexpr std::string_view kColumns = detail::kMetricQueryColumns;

// Base of the paged list: ReadAccountPage binds the account as $1 and puts the request's search,
// order and size on top.
const std::string kListSQL = fmt::format(
    "SELECT {} FROM custom_dashboard_metric_queries WHERE custom_dashboard_metric_queries.account_id = $1", kColumns);
// In the order the rows were stored, as a dashboard's widgets (widgets.cpp): what a fresh table's
// plans give, and the order a widget's queries were added in.
const std::string kByUUIDsSQL = fmt::format(
    "SELECT {} FROM custom_dashboard_metric_queries WHERE query_uuid = ANY($1) AND account_id = $2 ORDER BY ctid",
    kColumns);
// Both conditions are needed: a query of another account gives no row, which the caller sees as
// not found.
const std::string kByIDSQL = fmt::format(
    "SELECT {} FROM custom_dashboard_metric_queries WHERE query_uuid = $1 AND account_id = $2 LIMIT 1", kColumns);

// On a conflict DO NOTHING also leaves RETURNING without a row, and saveMetricQuery takes that as
// the sign of a save beside it. A plain unique violation would abort the transaction, and no
// second pass could run in it.
constexpr std::string_view kInsertSQL =
    "INSERT INTO custom_dashboard_metric_queries (query_uuid, account_id, title, last_modified_by, "
    "last_modified_on, query, zelk, transform, units, stream, is_shared) "
    "VALUES ($1, $2, $3, $4, CURRENT_TIMESTAMP, $5, $6, $7, $8, $9, $10) "
    "ON CONFLICT (query_uuid, account_id) DO NOTHING RETURNING query_uuid::text";
// Numbers its parameters as kInsertSQL does, $1 to $10, so both lists in saveMetricQuery keep one
// order. The UUID and account only pick the row and are never rewritten.
constexpr std::string_view kUpdateSQL =
    "UPDATE custom_dashboard_metric_queries SET title = $3, last_modified_by = $4, "
    "last_modified_on = CURRENT_TIMESTAMP, query = $5, zelk = $6, transform = $7, units = $8, stream = $9, "
    "is_shared = $10 WHERE query_uuid = $1 AND account_id = $2 RETURNING query_uuid::text";

constexpr std::string_view kDeleteOneSQL =
    "DELETE FROM custom_dashboard_metric_queries WHERE query_uuid = $1 AND account_id = $2";
// A row whose is_shared is NULL is not deleted either, since NULL = false is not true in SQL.
constexpr std::string_view kDeleteUnsharedSQL =
    "DELETE FROM custom_dashboard_metric_queries WHERE query_uuid = ANY($1) AND account_id = $2 "
    "AND is_shared = false";

constexpr std::string_view kTable = "custom_dashboard_metric_queries";
// What a list request can search and order by; only GetMetricQueries uses it.
const sqldb::Field kSearchFields[] = {
    {.Name = "query_uuid", .CID = "/custom_dashboard/metric_query/", .Alias = "_cid"},
    {.Name = "account_id", .Table = std::string(kTable), .CID = "/account/", .Alias = "_account_id",
     .Type = sqldb::FieldInt},
    {.Name = "title", .Table = std::string(kTable), .Alias = "title", .Primary = true},
    {.Name = "last_modified_by", .Table = std::string(kTable), .CID = "/user/", .Alias = "_last_modified_by",
     .Type = sqldb::FieldInt},
    {.Name = "last_modified_on", .Table = std::string(kTable), .Alias = "_last_modified_on",
     .Type = sqldb::FieldTime},
    {.Name = "query", .Table = std::string(kTable)},
    {.Name = "zelk", .Table = std::string(kTable)},
    {.Name = "transform", .Table = std::string(kTable)},
    {.Name = "units", .Table = std::string(kTable)},
    {.Name = "stream", .Table = std::string(kTable), .Alias = "_stream", .Type = sqldb::FieldBool},
    {.Name = "is_shared", .Table = std::string(kTable), .Alias = "_is_shared", .Type = sqldb::FieldBool},
};

// Reads one row in the order of kMetricQueryColumns, for the list and the read by UUIDs. The
// columns after the UUID go into optionals, so a NULL is told apart from an empty text, a zero or
// a false.
errors::Status scanQuery(sqldb::SQLRows& row, MetricQuery& m) {
  return row.Scan(&m.QueryUUID, &m.AccountID, &m.Title, &m.LastModifiedBy, &m.LastModifiedOn, &m.Query, &m.ZELK,
                  &m.Transform, &m.Units, &m.Stream, &m.IsShared);
}

// The text has to stay equal to the no-row message in GetMetricQueryByID: saveMetricQuery
// recognises an absent query by it.
errors::Error notFound() { return errors::New(errors::ErrNotFound, "metric query not found"); }

// Picks by presence, not by value: a wanted false replaces a stored true, and a wanted empty text
// replaces a stored "ms", while an absent value keeps what is stored. A save therefore cannot turn
// a stored value back into an absent one.
template <class T>
std::optional<T> either(const std::optional<T>& wanted, const std::optional<T>& stored) {
  return wanted ? wanted : stored;
}

}  // namespace

errors::Result<Page<MetricQuery>> CustomDashboardDB::GetMetricQueries(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                      const std::optional<sqldb::QueryRequest>& req) {
  return detail::ReadAccountPage<MetricQuery>(ctx, sql_.get(), tx, req, kListSQL, kSearchFields,
                                              detail::kMetricQueryListMessages, scanQuery);
}

// UUIDs without a row in the account are left out without a failure, and a UUID given twice yields
// one row. The result can be shorter than the list and in another order, so match it by QueryUUID
// and not by position.
errors::Result<std::vector<MetricQuery>> CustomDashboardDB::GetMetricQueriesByUUID(
    const request::Context& ctx, sqldb::SQLTX* tx, std::vector<std::string> queryUUIDs) {
  return detail::ReadByUUIDs<MetricQuery>(ctx, sql_.get(), tx, kByUUIDsSQL, std::move(queryUUIDs),
                                          detail::kMetricQueryListMessages, scanQuery);
}

errors::Result<MetricQuery> CustomDashboardDB::GetMetricQueryByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                  std::string_view id) {
  auto account = detail::RequestAccount(ctx);
  if (!account) return std::unexpected(account.error());
  auto uuid = CanonicalUUID(id);
  // A text that is no UUID fails like an unknown one, without a statement being run.
  if (!uuid) return std::unexpected(notFound());
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .SQL = kByIDSQL, .Params = {*uuid, std::int64_t{*account}}, .Count = 2};
  MetricQuery m;
  auto st = detail::ReadRow(ctx, q,
                            {"invalid metric query ID search query", "unable to scan metric query by ID row",
                             "metric query not found"},
                            &m.QueryUUID, &m.AccountID, &m.Title, &m.LastModifiedBy, &m.LastModifiedOn, &m.Query,
                            &m.ZELK, &m.Transform, &m.Units, &m.Stream, &m.IsShared);
  if (!st) return std::unexpected(st.error());
  return m;
}

errors::Result<MetricQuery> CustomDashboardDB::SaveMetricQuery(const request::Context& ctx, sqldb::SQLTX* tx,
                                                               const MetricQuery& m) {
  if (auto st = m.Validate(); !st) return std::unexpected(st.error());
  auto account = detail::RequestAccount(ctx);
  if (!account) return std::unexpected(account.error());
  auto user = detail::RequestUser(ctx);
  if (!user) return std::unexpected(user.error());

  // A text that CanonicalUUID cannot read ends up empty, the same as none given, and the query is
  // then stored under a new UUID.
  std::string uuid = m.QueryUUID.empty() ? std::string() : CanonicalUUID(m.QueryUUID).value_or("");
  // The lock, the read, the write and the read back have to share one transaction, because the row
  // lock lasts only until that transaction ends.
  return sqldb::InTransaction<MetricQuery>(ctx, *sql_, tx, [&](sqldb::SQLTX* own) {
    return saveMetricQuery(ctx, own, m, uuid, *account, *user, true);
  });
}

// Locks and reads the stored row when there is a UUID, then updates it with the merged fields or
// inserts a new one, and gives back the row as read after the write. The UUID is taken by value
// because an insert may fill it in; retry allows one second pass.
errors::Result<MetricQuery> CustomDashboardDB::saveMetricQuery(const request::Context& ctx, sqldb::SQLTX* tx,
                                                               const MetricQuery& m, std::string uuid,
                                                               std::int32_t account, std::int32_t user, bool retry) {
  std::optional<MetricQuery> stored;
  if (!uuid.empty()) {
    // Held to the commit: a save of the query under way commits first and is merged with.
    auto locked = sqldb::LockRow(ctx, tx,
                                 "SELECT query_uuid FROM custom_dashboard_metric_queries WHERE query_uuid = $1 "
                                 "AND account_id = $2 FOR UPDATE",
                                 {uuid, std::int64_t{account}}, "invalid metric query lock query");
    if (!locked) return std::unexpected(locked.error());
    // Read only after the lock, so that the merge starts from what an earlier save committed. With
    // no row there is nothing to lock: two first saves of one UUID can both get past this point,
    // and the insert's conflict clause settles which one stores it.
    auto found = GetMetricQueryByID(ctx, tx, uuid);
    if (found) {
      stored = std::move(*found);
    } else if (!errors::ErrorHas(&found.error(), "metric query not found")) {
      // Any other failure ends the save; taken for an absent row, it would lead to an insert.
      return std::unexpected(found.error());
    }
  }

  sqldb::Query q{.DB = sql_.get(), .Tx = tx};
  if (stored) {
    // "average" is used below only when neither the save nor the stored row has a transform.
    auto transform = either(m.Transform, stored->Transform);
    q.SQL = kUpdateSQL;
    // If m holds just the title "CPU" and the stored row has units "ms" and is shared, the row
    // gets the title "CPU" and stays in "ms" and shared. The modifier is the request's user,
    // whatever m.LastModifiedBy says.
    q.Params = {uuid,
                std::int64_t{account},
                either(m.Title, stored->Title).value_or(""),
                std::int64_t{user},
                sqldb::ToParam(either(m.Query, stored->Query)),
                sqldb::ToParam(either(m.ZELK, stored->ZELK)),
                transform ? *transform : std::string("average"),
                sqldb::ToParam(either(m.Units, stored->Units)),
                sqldb::ToParam(either(m.Stream, stored->Stream)),
                sqldb::ToParam(either(m.IsShared, stored->IsShared))};
  } else {
    // A UUID that was given but is not stored yet is kept for the insert; only an empty one is
    // replaced.
    if (uuid.empty()) {
      auto fresh = NewRandomUUID("unable to generate new metric query UUID");
      if (!fresh) return std::unexpected(fresh.error());
      uuid = std::move(*fresh);
    }
    q.SQL = kInsertSQL;
    // With nothing stored to merge with, absent fields get their defaults here. IsShared becomes
    // false and not NULL, which is what lets DeleteMetricQueries match the row later.
    q.Params = {uuid,
                std::int64_t{account},
                m.Title.value_or(""),
                std::int64_t{user},
                sqldb::ToParam(m.Query),
                sqldb::ToParam(m.ZELK),
                m.Transform && !m.Transform->empty() ? *m.Transform : std::string("average"),
                sqldb::ToParam(m.Units),
                m.Stream.value_or(false),
                m.IsShared.value_or(false)};
  }
  // Ten in both branches, and right only once Params has been filled.
  q.Count = static_cast<std::int64_t>(q.Params.size());
  std::string saved;
  auto st = detail::ReadRow(ctx, q, {"invalid save metric query", "unable to scan metric query save result", ""}, &saved);
  // Read through the same transaction, which sees its own uncommitted write, so the result carries
  // the time the database set.
  if (st) return GetMetricQueryByID(ctx, tx, saved);
  // A first save of the same UUID beside this one inserted it meanwhile: this save is then an
  // update of what that one committed.
  if (stored || !retry || !sqldb::IsNoRows(st.error())) return std::unexpected(st.error());
  // Goes through the lock and the read again, so the other save's row is now found and merged
  // with. Passing false ends it there: if the second pass gets no row either, its failure is
  // returned.
  return saveMetricQuery(ctx, tx, m, uuid, account, user, false);
}

errors::Result<std::int64_t> CustomDashboardDB::DeleteMetricQuery(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                  std::string_view id) {
  auto account = detail::RequestAccount(ctx);
  if (!account) return std::unexpected(account.error());
  // Read first so that an unknown query, or one of another account, fails as not found instead of
  // giving a count of zero. The delete then uses the UUID as the row has it, not the caller's
  // text. Sharing is not looked at.
  auto found = GetMetricQueryByID(ctx, tx, id);
  if (!found) return std::unexpected(found.error());
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .SQL = std::string(kDeleteOneSQL),
                 .Params = {found->QueryUUID, std::int64_t{*account}}, .Count = 2};
  return detail::ChangedRows(ctx, q.Exec(ctx), "invalid custom dashboard metric query delete query",
                             "unable to get custom dashboard metric query delete count");
}

// Unlike DeleteMetricQuery, this reads nothing beforehand, and UUIDs that match no row are no
// failure. Of three UUIDs, one unshared, one shared and one unknown, only the first is deleted and
// the count is 1; an empty list deletes nothing.
errors::Result<std::int64_t> CustomDashboardDB::DeleteMetricQueries(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                    const std::vector<std::string>& queryUUIDs) {
  auto account = detail::RequestAccount(ctx);
  if (!account) return std::unexpected(account.error());
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .SQL = std::string(kDeleteUnsharedSQL),
                 .Params = {CanonicalUUIDs(queryUUIDs), std::int64_t{*account}}, .Count = 2};
  return detail::ChangedRows(ctx, q.Exec(ctx), "invalid custom dashboard metric queries delete query",
                             "unable to get custom dashboard metric queries delete count");
}

}  // namespace dravik::custom_dashboard::db
