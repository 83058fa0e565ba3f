/*
 * Reads one shared object from the table its type selects: the UUID is checked, the query picked
 * and run, and the row scanned. The three queries return the same columns in the same order, so a
 * single Scan serves them all.
 */
#include "snapshot/db/snapshot_db.h"

#include "sqldb/query.h"
#include "toolkit/uuid.h"

namespace dravik::snapshot::db {

std::shared_ptr<SnapshotDB> NewSnapshotDB(std::shared_ptr<sqldb::SQLDB> sql) {
  if (!sql) return nullptr;
  return std::make_shared<SnapshotDB>(std::move(sql));
}

errors::Result<Resource> SnapshotDB::GetResource(const request::Context& ctx, sqldb::SQLTX* tx,
                                                 const std::string& type, const std::string& uuid) {
  auto parsed = toolkit::ParseUUID(uuid);
  if (!parsed) return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid dashboard UUID"));
  std::string sql;
  if (type == "graphs") {
    sql = "SELECT graphid::text, json, account_id FROM saved_graphs WHERE graphid = $1 LIMIT 1";
  } else if (type == "dashboards") {
    // Only this query filters on active, so an inactive dashboard ends as "not found".
    sql = "SELECT dashboard_uuid::text, options, account_id FROM dashboards WHERE dashboard_uuid = $1 AND active = true "
          "LIMIT 1";
  } else if (type == "worksheets") {
    sql = "SELECT worksheetid::text, json, account_id FROM worksheets WHERE worksheetid = $1 LIMIT 1";
  } else {
    return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid shared resource type"));
  }
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .SQL = std::move(sql), .Params = {toolkit::FormatUUID(*parsed)}, .Count = 1};
  auto row = q.QueryRow(ctx);
  if (!row) return std::unexpected(errors::Wrap(row.error(), errors::ErrDatabase, "unable to scan shared resource row"));
  // Checked before the scan, so that a cancellation or time-out is not reported as a database
  // failure.
  if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
  Resource out{.Type = type};
  if (auto st = (*row)->Scan(&out.UUID, &out.JSON, &out.AccountID); !st) {
    // A missing row shows up only here, at the scan, and is told apart from real database errors.
    if (sqldb::IsNoRows(st.error())) return std::unexpected(errors::New(errors::ErrNotFound, "shared resource not found"));
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan shared resource row"));
  }
  return out;
}

}  // namespace dravik::snapshot::db
