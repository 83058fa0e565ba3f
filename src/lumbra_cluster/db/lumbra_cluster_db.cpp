/*
 * Runs the SQL of the cluster store: each query pairs a statement text with its parameters, and
 * the sqldb helpers execute it and fill the records. The reads and the delete run with the
 * transaction argument they are given, while a save puts its lock, read, write and final read into
 * one transaction. Each scan lists its targets in the column order of its statement, so the two
 * must change together. A missing tolvar_clusters table counts as an empty result in the full list
 * alone.
 */
#include "lumbra_cluster/db/lumbra_cluster_db.h"

#include <string>
#include <string_view>

#include "request/accessors.h"
#include "sqldb/query.h"
#include "sqldb/row_lock.h"
#include "sqldb/store_reads.h"

namespace dravik::lumbra_cluster::db {
namespace {

// An account without a cluster gets cluster 1: a row (42, NULL) is read as account 42 on cluster
// 1. Accounts with another status are left out, which makes the monitor's loader delete the cache
// entries it wrote for them.
constexpr std::string_view kAccountsSQL =
    "SELECT account_id, COALESCE(tolvar_cluster_id, 1) AS tolvar_cluster_id FROM accounts WHERE status = 'active'";
constexpr std::string_view kAllSQL =
    "SELECT tolvar_cluster_id, owner_account_id, hosts, description FROM tolvar_clusters";
constexpr std::string_view kByIDSQL =
    "SELECT tolvar_cluster_id, owner_account_id, hosts, description FROM tolvar_clusters WHERE tolvar_cluster_id = $1";
// The id is not among the inserted columns; RETURNING brings back the one the new row got.
constexpr std::string_view kInsertSQL =
    "INSERT INTO tolvar_clusters (owner_account_id, hosts, description) VALUES ($1, $2, $3) "
    "RETURNING tolvar_cluster_id, owner_account_id, hosts, description";
// Parameters bind by number, so the id comes first in the list although its clause stands last in
// the text.
constexpr std::string_view kUpdateSQL =
    "UPDATE tolvar_clusters SET owner_account_id = $2, hosts = $3, description = $4 WHERE tolvar_cluster_id = $1 "
    "RETURNING tolvar_cluster_id, owner_account_id, hosts, description";
constexpr std::string_view kDeleteSQL = "DELETE FROM tolvar_clusters WHERE tolvar_cluster_id = $1";
constexpr std::string_view kZELKSQL =
    "SELECT tavos.tavo_id, tavos.name, tavos.cn, tavos.ipaddress, tavos.port FROM tavos "
    "JOIN tavo_groups ON tavos.tavo_group_id = tavo_groups.tavo_group_id WHERE tavo_groups.name = 'ZELK'";

sqldb::Query statement(sqldb::SQLDB* sql, sqldb::SQLTX* tx, std::string_view text, std::vector<sqldb::Param> params = {}) {
  // Taken before the move below: initialisers run in written order, so params.size() read at
  // .Count would see an emptied vector and give 0.
  const auto count = static_cast<std::int64_t>(params.size());
  return sqldb::Query{.DB = sql, .Tx = tx, .SQL = std::string(text), .Params = std::move(params), .Count = count};
}

// A failed list statement is a database failure here: no list parameter can be at fault.
template <class T, class Scan>
errors::Result<std::vector<T>> readAll(const request::Context& ctx, sqldb::Query& q, sqldb::ListMessages m,
                                       Scan&& scan) {
  // The messages came by value, so this changes only the local copy.
  m.queryCode = errors::ErrDatabase;
  return sqldb::ReadAllRows<T>(ctx, q, m, std::forward<Scan>(scan));
}

}  // namespace

std::shared_ptr<LumbraClusterDB> NewLumbraClusterDB(std::shared_ptr<sqldb::SQLDB> sql) {
  // The methods dereference sql_ without a check, so an absent handle is turned away here.
  if (!sql) return nullptr;
  return std::make_shared<LumbraClusterDB>(std::move(sql));
}

errors::Result<std::unique_ptr<sqldb::SQLTX>> LumbraClusterDB::BeginTx(const request::Context& ctx,
                                                                       const sqldb::TxOptions& options) {
  return sql_->BeginTx(ctx, options);
}

errors::Result<std::vector<AccountTolvarCluster>> LumbraClusterDB::GetAccountTolvarClusters(
    const request::Context& ctx, sqldb::SQLTX* tx) {
  auto q = statement(sql_.get(), tx, kAccountsSQL);
  return readAll<AccountTolvarCluster>(
      ctx, q,
      {"unable to query Lumbra account clusters data", "unable to scan Lumbra account cluster row",
       "unable to retrieve Lumbra account clusters data"},
      [](sqldb::SQLRows& row, AccountTolvarCluster& a) {
        return row.Scan(&a.AccountID, &a.Cluster.TolvarClusterID);
      });
}

errors::Result<std::vector<TolvarCluster>> LumbraClusterDB::GetAllTolvarClusters(const request::Context& ctx,
                                                                                 sqldb::SQLTX* tx) {
  auto q = statement(sql_.get(), tx, kAllSQL);
  auto all = readAll<TolvarCluster>(
      ctx, q,
      {"unable to query Lumbra clusters data", "unable to scan Lumbra cluster row",
       "unable to retrieve Lumbra clusters data"},
      [](sqldb::SQLRows& row, TolvarCluster& c) {
        return row.Scan(&c.TolvarClusterID, &c.OwnerAccountID, &c.Hosts, &c.Description);
      });
  // A database without the table has no clusters yet.
  if (!all && errors::ErrorHas(&all.error(), "tolvar_clusters") && errors::ErrorHas(&all.error(), "does not exist")) {
    // Both texts must occur in the error; a failure with only one of them still reaches the
    // caller. The loader takes this empty list as a successful read and publishes an empty map.
    return std::vector<TolvarCluster>{};
  }
  return all;
}

errors::Result<std::vector<ZELKBroker>> LumbraClusterDB::GetZELKBrokers(const request::Context& ctx,
                                                                        sqldb::SQLTX* tx) {
  auto q = statement(sql_.get(), tx, kZELKSQL);
  return readAll<ZELKBroker>(
      ctx, q,
      {"unable to query ZELK brokers data", "unable to scan ZELK broker row", "unable to retrieve ZELK brokers data"},
      [](sqldb::SQLRows& row, ZELKBroker& b) { return row.Scan(&b.TavoID, &b.Name, &b.CN, &b.IPAddress, &b.Port); });
}

errors::Result<TolvarCluster> LumbraClusterDB::GetTolvarClusterByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                    std::int32_t id) {
  auto q = statement(sql_.get(), tx, kByIDSQL, {std::int64_t{id}});
  TolvarCluster c;
  // The text "Lumbra cluster not found" is more than a message: SaveTolvarCluster and
  // Service::SaveLumbraCluster search the error for it to tell an absent row from a failed read.
  // Changing it here alone would make a save with an unknown id fail instead of inserting.
  auto st = sqldb::ReadRow(ctx, q,
                           {"invalid Lumbra cluster ID search query", "unable to scan Lumbra cluster by ID row",
                            "Lumbra cluster not found"},
                           &c.TolvarClusterID, &c.OwnerAccountID, &c.Hosts, &c.Description);
  if (!st) return std::unexpected(st.error());
  return c;
}

errors::Result<TolvarCluster> LumbraClusterDB::SaveTolvarCluster(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                 const TolvarCluster* cluster) {
  if (cluster == nullptr) return std::unexpected(errors::Validation("tolvar_cluster", "null", "<nil>"));
  if (auto st = cluster->Validate(); !st) return std::unexpected(st.error());
  // The id is not used further; a context without one ends the save before the transaction.
  if (auto account = request::ContextAccountID(ctx); !account) return std::unexpected(account.error());

  // The row lock belongs to own, so each step inside must run on own and not on tx.
  return sqldb::InTransaction<TolvarCluster>(ctx, *sql_, tx, [&](sqldb::SQLTX* own) -> errors::Result<TolvarCluster> {
    std::optional<TolvarCluster> stored;
    // Decides between update and insert. Id 7 with a stored row fills stored and updates row 7; id
    // 7 without a row, or id 0 or -1, leaves stored empty and inserts under a new id.
    if (cluster->TolvarClusterID > 0) {
      // Held to the commit: a save of the cluster under way commits first and is merged with, and a
      // delete under way leaves none (this save then makes a new cluster, as after the delete).
      auto locked = sqldb::LockRow(ctx, own, "SELECT tolvar_cluster_id FROM tolvar_clusters WHERE tolvar_cluster_id = $1 FOR UPDATE",
                                   {std::int64_t{cluster->TolvarClusterID}}, "invalid Lumbra cluster lock query");
      if (!locked) return std::unexpected(locked.error());
      auto found = GetTolvarClusterByID(ctx, own, cluster->TolvarClusterID);
      if (found) {
        stored = std::move(*found);
      } else if (!errors::ErrorHas(&found.error(), "Lumbra cluster not found")) {
        // A failed read does not prove the row absent; falling through to the insert could store
        // the cluster twice.
        return std::unexpected(found.error());
      }
    }

    // Owner and hosts are always the record's; only the description is kept when the record has none.
    sqldb::Query q;
    if (stored) {
      // Tests whether a description is present, not whether it has text, so a present but empty
      // one replaces the stored one.
      const auto& description = cluster->Description ? cluster->Description : stored->Description;
      q = statement(sql_.get(), own, kUpdateSQL,
                    {std::int64_t{stored->TolvarClusterID}, std::int64_t{cluster->OwnerAccountID},
                     sqldb::ToParam(cluster->Hosts), sqldb::ToParam(description)});
    } else {
      q = statement(sql_.get(), own, kInsertSQL,
                    {std::int64_t{cluster->OwnerAccountID}, sqldb::ToParam(cluster->Hosts),
                     sqldb::ToParam(cluster->Description)});
    }
    TolvarCluster saved;
    auto st = sqldb::ReadRow(ctx, q, {"invalid Lumbra cluster save query", "unable to scan Lumbra cluster save result", ""},
                             &saved.TolvarClusterID, &saved.OwnerAccountID, &saved.Hosts, &saved.Description);
    if (!st) return std::unexpected(st.error());
    // The transaction sees its own write, so this gives the row as the table now holds it,
    // including a new id or a kept description.
    return GetTolvarClusterByID(ctx, own, saved.TolvarClusterID);
  });
}

// The statement returns no rows, so the answer is the count of rows changed: 0 when no row has the
// id.
errors::Result<std::int64_t> LumbraClusterDB::DeleteTolvarCluster(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                  std::int32_t id) {
  auto q = statement(sql_.get(), tx, kDeleteSQL, {std::int64_t{id}});
  q.Type = sqldb::QueryDelete;
  return sqldb::ChangedRows(ctx, q.Exec(ctx), "invalid Lumbra cluster delete query",
                            "unable to get delete Lumbra cluster count");
}

}  // namespace dravik::lumbra_cluster::db
