// Reading maintenance windows: the list of the account's running and coming windows, and one
// window by id whatever its state.
#include "maintenance/db/maintenance_db.h"

#include <array>

#include "maintenance/db/detail/columns.h"
#include "request/accessors.h"
#include "request/store_ids.h"
#include "sqldb/page.h"
#include "request/accessors.h"
#include "sqldb/query.h"
#include "toolkit/unix_time.h"

namespace dravik::maintenance::db {
namespace {

using sqldb::Field;

// The columns a list request can refer to, handed to the query as its fields. They are nine of the
// twelve that kSelectColumns reads: priorities, last_modified_by and last_modified_on are left
// out. The array size must grow with the entries, since a size larger than the list would leave
// blank fields at the end.
const std::array<Field, 9> kMaintenanceSearchFields = {{
    {.Name = "maintenance_id", .Table = "scheduled_maintenance", .CID = "/maintenance/", .Alias = "_cid",
     .Type = sqldb::FieldInt},
    {.Name = "maintenance_type", .Table = "scheduled_maintenance", .Alias = "type"},
    {.Name = "maintenance_item", .Table = "scheduled_maintenance", .Alias = "item", .Primary = true},
    {.Name = "start_on", .Table = "scheduled_maintenance", .Alias = "start", .Type = sqldb::FieldTime},
    {.Name = "stop_on", .Table = "scheduled_maintenance", .Alias = "stop", .Type = sqldb::FieldTime},
    {.Name = "active", .Table = "scheduled_maintenance", .Type = sqldb::FieldBool},
    {.Name = "account_id", .Table = "scheduled_maintenance", .CID = "/account/", .Alias = "_account",
     .Type = sqldb::FieldInt},
    {.Name = "notes", .Table = "scheduled_maintenance"},
    {.Name = "tags", .Table = "scheduled_maintenance", .Type = sqldb::FieldArray},
}};

}  // namespace

// The span views an array that lives as long as the program, so callers may keep it.
std::span<const sqldb::Field> maintenanceSearchFields() { return kMaintenanceSearchFields; }

// The methods dereference the SQL handle without a check, so a null handle yields no store at all
// instead of one that fails at its first call.
std::shared_ptr<MaintenanceDB> NewMaintenanceDB(std::shared_ptr<sqldb::SQLDB> sql) {
  if (!sql) return nullptr;
  return std::make_shared<MaintenanceDB>(std::move(sql));
}

errors::Result<std::unique_ptr<sqldb::SQLTX>> MaintenanceDB::BeginTx(const request::Context& ctx,
                                                                     const sqldb::TxOptions& options) {
  return sql_->BeginTx(ctx, options);
}

// Lists windows of the context's account only. The epoch tests drop windows canceled before they
// began, whose times DeleteMaintenance sets to 0, and the other conditions drop ended, reversed
// and inactive ones. The request's own terms come on top of this base, whose single parameter, the
// account, is $1.
errors::Result<maintenance::MaintenanceList> MaintenanceDB::GetMaintenance(
    const request::Context& ctx, sqldb::SQLTX* tx, const std::optional<sqldb::QueryRequest>& req) {
  auto account = request::StoreAccountID(ctx);
  if (!account) return std::unexpected(account.error());
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .Req = req,
                 .Base = std::string(detail::kSelectColumns) +
                         " FROM scheduled_maintenance "
                         "WHERE EXTRACT(EPOCH FROM start_on)::bigint <> 0 AND EXTRACT(EPOCH FROM stop_on)::bigint <> 0 "
                         "AND stop_on > CURRENT_TIMESTAMP AND stop_on > start_on AND active = true "
                         "AND account_id = $1",
                 .Fields = kMaintenanceSearchFields, .Params = {std::int64_t{*account}}, .Count = 1};
  auto rows = q.QueryRows(ctx);
  if (!rows) {
    // A request that cannot be parsed keeps its own error and code; other failures are wrapped as
    // database errors.
    if (errors::ErrorHas(&rows.error(), "unable to parse query")) return std::unexpected(rows.error());
    return std::unexpected(errors::Wrap(rows.error(), errors::ErrDatabase, "unable to query maintenance data"));
  }
  maintenance::MaintenanceList out;
  // The page limit is read from the query only after QueryRows has run. A row that fails to scan
  // ends the read with an error, so a partial list is not returned.
  auto more = sqldb::ReadPage(ctx, **rows, q.Limit, [&out](sqldb::SQLRows& row) -> errors::Status {
    auto window = detail::scanMaintenance(row);
    if (!window) return std::unexpected(errors::Wrap(window.error(), errors::ErrDatabase, "unable to scan maintenance row"));
    out.Windows.push_back(std::move(*window));
    return {};
  });
  if (!more) return std::unexpected(std::move(more.error()));
  out.More = *more;
  // Iteration can also stop because the connection or statement failed. Without this test a list
  // cut short would pass for a complete one.
  if (auto st = (*rows)->Err(); !st) {
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to retrieve maintenance data"));
  }
  return out;
}

// The account is part of the condition, so another account's window gives the same "maintenance
// not found" as an id that does not exist. State and times are not filtered, because saving and
// canceling must see ended and inactive windows to refuse them properly.
errors::Result<Maintenance> MaintenanceDB::GetMaintenanceByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                              std::int32_t id) {
  auto account = request::StoreAccountID(ctx);
  if (!account) return std::unexpected(account.error());
  sqldb::Query q{.DB = sql_.get(), .Tx = tx,
                 .SQL = std::string(detail::kSelectColumns) +
                        " FROM scheduled_maintenance WHERE maintenance_id = $1 AND account_id = $2 LIMIT 1",
                 .Params = {std::int64_t{id}, std::int64_t{*account}}, .Count = 2};
  auto row = q.QueryRow(ctx);
  if (!row) {
    return std::unexpected(errors::Wrap(row.error(), errors::ErrInvalidValue, "invalid lookup maintenance by ID query"));
  }
  // A context that has ended is reported as such, before the scan could turn it into a database
  // error.
  if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
  auto window = detail::scanMaintenance(**row);
  if (!window) {
    // SaveMaintenance recognises a new window by this very text, so the two must change together.
    if (sqldb::IsNoRows(window.error())) return std::unexpected(errors::New(errors::ErrNotFound, "maintenance not found"));
    return std::unexpected(errors::Wrap(window.error(), errors::ErrDatabase, "unable to scan maintenance by ID row"));
  }
  return window;
}

}  // namespace dravik::maintenance::db
