/*
 * Reads agents with the selfcheck that watches them, and stores the condition reports that agents
 * send. Listing and single lookup share one SELECT and one scan function, so the column order of
 * the first binds the second. A report is saved as read, merge and write: the stored condition is
 * fetched by CN, the fields present in the report replace the stored ones, and the result goes to
 * tavo_state and tavo_reachability. Both tables are written by an UPDATE first and an INSERT only
 * when no row matched.
 */
#include "broker/db/broker_db.h"
#include "broker/db/detail/store_errors.h"
#include "sqldb/page.h"
#include "sqldb/query.h"

namespace dravik::broker::db {

using detail::contextLive;
using detail::fail;
using detail::failNew;

namespace {

// The columns a search may name, with the table each belongs to. They mirror the select list of
// kConditionSQL, so a column added there needs an entry here before it can be searched.
const std::vector<sqldb::Field> kBrokerConditionSearchFields = {
    {.Name = "tavo_id", .Table = "tavos", .CID = "/broker/", .Alias = "_tavo_id", .Type = sqldb::FieldInt},
    {.Name = "ipaddress", .Table = "tavos", .Alias = "_ipaddress", .Type = sqldb::FieldString},
    {.Name = "port", .Table = "tavos", .Alias = "_port", .Type = sqldb::FieldInt},
    {.Name = "cn", .Table = "tavos", .Alias = "_cn", .Type = sqldb::FieldString},
    {.Name = "account_id", .Table = "tavo_groups", .Alias = "_account", .Type = sqldb::FieldInt},
    {.Name = "name", .Table = "tavo_groups", .Alias = "_name", .Type = sqldb::FieldString, .Primary = true},
    {.Name = "check_uuid", .Table = "checks", .Alias = "_check_uuid", .Type = sqldb::FieldString},
    {.Name = "cluster_seq", .Table = "tavo_groups", .Alias = "_cluster_seq", .Type = sqldb::FieldInt},
    {.Name = "cluster_definition", .Table = "tavo_groups", .Alias = "_cluster_def", .Type = sqldb::FieldString},
};

// One record per active agent and active selfcheck check (one without a check UUID when it has
// none).
constexpr std::string_view kConditionSQL =
    "SELECT tavos.tavo_id, tavos.ipaddress, tavos.port, tavos.cn, tavo_groups.account_id, tavo_groups.name, "
    "checks.check_uuid::text AS check_uuid, tavo_groups.cluster_seq, tavo_groups.cluster_definition "
    "FROM tavos JOIN tavo_groups ON tavo_groups.tavo_group_id = tavos.tavo_group_id "
    "LEFT JOIN checks ON checks.tavo_id = tavos.tavo_id AND checks.active = true "
    "AND checks.check_module = 'selfcheck' "
    "WHERE tavos.status = 'active' AND tavos.decommission_requested_on IS NULL";

// The LEFT JOINs keep an agent that has never reported: its state columns come back NULL and its
// address as an empty string. An inner join would make its first report fail as not found. Agents
// of any status match.
constexpr std::string_view kConditionUpdateSQL =
    "SELECT tavos.cn, tavos.tavo_id, tavo_state.product, tavo_state.version, tavo_state.skew, tavo_state.modules, "
    "COALESCE(tavo_reachability.src_ip, '') FROM tavos "
    "LEFT JOIN tavo_state ON tavo_state.tavo_id = tavos.tavo_id "
    "LEFT JOIN tavo_reachability ON tavo_reachability.tavo_id = tavos.tavo_id "
    "WHERE tavos.cn = $1::text LIMIT 1";

// Takes its parameters in the same order as kInsertStateSQL, since SaveConditionUpdate passes both
// the same arguments. The time comes from the database clock, not from the report.
constexpr std::string_view kUpdateStateSQL =
    "UPDATE tavo_state SET product = $1::text, version = $2::integer, skew = $3::double precision, "
    "modules = $4::text[], last_checked_on = now() WHERE tavo_id = $5::integer";
// Two first reports racing each other: the later insert updates the row the earlier one wrote.
constexpr std::string_view kInsertStateSQL =
    "INSERT INTO tavo_state (product, version, skew, modules, last_checked_on, tavo_id) "
    "VALUES ($1::text, $2::integer, $3::double precision, $4::text[], now(), $5::integer) "
    "ON CONFLICT (tavo_id) DO UPDATE SET product = EXCLUDED.product, version = EXCLUDED.version, "
    "skew = EXCLUDED.skew, modules = EXCLUDED.modules, last_checked_on = EXCLUDED.last_checked_on";

// Matches on address and agent together, so an agent reporting from a new address touches no row
// here and gets a further one from the insert, while the row of the old address keeps its time.
constexpr std::string_view kUpdateReachabilitySQL =
    "UPDATE tavo_reachability SET whence = now() WHERE src_ip = $1::text AND tavo_id = $2::integer";
// Should another report insert the same agent and address after the update found nothing, the
// conflict clause refreshes that row instead of failing.
constexpr std::string_view kInsertReachabilitySQL =
    "INSERT INTO tavo_reachability (src_ip, tavo_id, whence) VALUES ($1::text, $2::integer, now()) "
    "ON CONFLICT (tavo_id, src_ip) DO UPDATE SET whence = EXCLUDED.whence";

// Serves both the single row and the row cursor, which is why the row type is left open. The
// targets follow the select list of kConditionSQL position by position.
errors::Status scanConditionBroker(auto& row, ConditionBroker& out) {
  return row.Scan(&out.TavoID, &out.IPAddress, &out.Port, &out.CN, &out.AccountID, &out.Name, &out.CheckUUID,
                  &out.ClusterSeq, &out.ClusterDef);
}

}  // namespace

errors::Result<ConditionBrokerList> BrokerDB::GetConditionBrokers(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                  const std::optional<sqldb::QueryRequest>& req) {
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .Req = req, .Base = std::string(kConditionSQL),
                 .Fields = kBrokerConditionSearchFields};
  auto rows = q.QueryRows(ctx);
  if (!rows) {
    // A search that cannot be parsed is the caller's mistake, so its error passes through
    // unchanged instead of being wrapped as a database failure.
    if (errors::ErrorHas(&rows.error(), "unable to parse query")) return std::unexpected(rows.error());
    return fail(rows.error(), errors::ErrDatabase, "unable to query broker conditions data");
  }
  ConditionBrokerList out;
  auto more = sqldb::ReadPage(ctx, **rows, q.Limit, [&out](sqldb::SQLRows& row) -> errors::Status {
    ConditionBroker broker;
    if (auto st = scanConditionBroker(row, broker); !st) {
      return fail(st.error(), errors::ErrDatabase, "unable to scan broker conditions data");
    }
    out.Brokers.push_back(std::move(broker));
    return {};
  });
  if (!more) return std::unexpected(std::move(more.error()));
  out.More = *more;
  // Rows can stop coming because the read failed, not only because they ran out; without this test
  // a cut-off list would look complete.
  if (auto st = (*rows)->Err(); !st) {
    return fail(st.error(), errors::ErrDatabase, "unable to retrieve broker conditions data");
  }
  return out;
}

errors::Result<ConditionBroker> BrokerDB::GetConditionBrokerByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                 std::int32_t tavoID) {
  // The shared SELECT ends inside its WHERE clause, so a further condition can be appended with
  // AND. An agent with several active selfchecks still yields one record here, because of the
  // LIMIT.
  std::string sql = std::string(kConditionSQL) + " AND tavos.tavo_id = $1::integer LIMIT 1";
  auto row = on(tx).QueryRowContext(ctx, sql, tavoID);
  // Tested before the scan, so that a cancelled or expired request is reported as such and not as
  // a database error.
  if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
  ConditionBroker out;
  if (auto st = scanConditionBroker(*row, out); !st) {
    if (sqldb::IsNoRows(st.error())) return failNew(errors::ErrNotFound, "broker condition not found");
    return fail(st.error(), errors::ErrDatabase, "unable to scan broker condition row");
  }
  return out;
}

errors::Result<ConditionUpdate> BrokerDB::GetConditionUpdateByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                 std::string_view cn) {
  auto row = on(tx).QueryRowContext(ctx, kConditionUpdateSQL, cn);
  if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
  ConditionUpdate out;
  std::string srcIP;
  if (auto st = row->Scan(&out.CN, &out.TavoID, &out.Product, &out.Version, &out.Skew, &out.Modules, &srcIP); !st) {
    if (sqldb::IsNoRows(st.error())) return failNew(errors::ErrNotFound, "broker condition update not found");
    return fail(st.error(), errors::ErrDatabase, "unable to scan broker condition update row");
  }
  out.SrcIP = std::move(srcIP);
  return out;
}

// An unknown CN ends in the not-found error of the lookup, before anything is written. The writes
// are separate statements: without a transaction, a failure on reachability leaves the new state
// stored. The merged record is returned as built here, not read back.
errors::Result<ConditionUpdate> BrokerDB::SaveConditionUpdate(const request::Context& ctx, sqldb::SQLTX* tx,
                                                              const std::optional<ConditionUpdate>& update) {
  if (!update) return failNew(errors::ErrInvalidValue, "invalid broker condition update");
  if (auto st = update->Validate(); !st) return std::unexpected(st.error());
  auto stored = GetConditionUpdateByID(ctx, tx, update->CN);
  if (!stored) return std::unexpected(std::move(stored.error()));

  ConditionUpdate merged = std::move(*stored);
  merged.CN = update->CN;
  // A field absent from the report keeps its stored value, so a report can replace a value but not
  // clear it. With product "a" and version 3 stored, a report carrying only version 4 stores "a"
  // and 4.
  if (update->Product) merged.Product = update->Product;
  if (update->Version) merged.Version = update->Version;
  if (update->Skew) merged.Skew = update->Skew;
  if (update->SrcIP) merged.SrcIP = update->SrcIP;
  if (update->Modules) merged.Modules = update->Modules;

  auto& db = on(tx);
  auto updated = db.ExecContext(ctx, kUpdateStateSQL, merged.Product, merged.Version, merged.Skew, merged.Modules,
                                merged.TavoID);
  if (!updated) return fail(updated.error(), errors::ErrDatabase, "unable to update tavo state data");
  auto count = updated->RowsAffected();
  if (!count) return fail(count.error(), errors::ErrDatabase, "unable to get update tavo state rows count");
  // No row matched, so this is the agent's first stored state.
  if (*count == 0) {
    auto inserted = db.ExecContext(ctx, kInsertStateSQL, merged.Product, merged.Version, merged.Skew,
                                   merged.Modules, merged.TavoID);
    if (!inserted) return fail(inserted.error(), errors::ErrDatabase, "unable to insert tavo state data");
  }

  if (merged.TavoID > 0) {
    // The reported address, or the stored one when the report has none; such a report therefore
    // refreshes the time of the address already known.
    std::string srcIP = merged.SrcIP.value_or("");
    auto reach = db.ExecContext(ctx, kUpdateReachabilitySQL, srcIP, merged.TavoID);
    if (!reach) return fail(reach.error(), errors::ErrDatabase, "unable to update tavo reachability data");
    auto reached = reach->RowsAffected();
    if (!reached) return fail(reached.error(), errors::ErrDatabase, "unable to get update tavo reachability rows count");
    if (*reached == 0) {
      auto inserted = db.ExecContext(ctx, kInsertReachabilitySQL, srcIP, merged.TavoID);
      if (!inserted) return fail(inserted.error(), errors::ErrDatabase, "unable to insert tavo reachability data");
    }
  }
  return merged;
}

}  // namespace dravik::broker::db
