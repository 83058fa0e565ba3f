// The database-cluster store as the service sees it; LumbraClusterDB (db/lumbra_cluster_db.h) is
// the store. Every operation but BeginTx takes the request context and an optional transaction
// (without one the statement runs on the pool).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "errors/errors.h"
#include "lumbra_cluster/db/records.h"
#include "request/context.h"
#include "sqldb/sqldb.h"

namespace dravik::lumbra_cluster {

class DB {
 public:
  virtual ~DB() = default;

  virtual errors::Result<std::unique_ptr<sqldb::SQLTX>> BeginTx(const request::Context& ctx,
                                                                const sqldb::TxOptions& options) = 0;
  // The rows removed; 0 for an id that is not stored.
  virtual errors::Result<std::int64_t> DeleteTolvarCluster(const request::Context& ctx, sqldb::SQLTX* tx,
                                                           std::int32_t id) = 0;
  // Every active account with its cluster; a NULL cluster reads as cluster 1.
  virtual errors::Result<std::vector<db::AccountTolvarCluster>> GetAccountTolvarClusters(const request::Context& ctx,
                                                                                         sqldb::SQLTX* tx) = 0;
  virtual errors::Result<std::vector<db::TolvarCluster>> GetAllTolvarClusters(const request::Context& ctx,
                                                                              sqldb::SQLTX* tx) = 0;
  // "NotFound" "Lumbra cluster not found" when the id is not stored.
  virtual errors::Result<db::TolvarCluster> GetTolvarClusterByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                 std::int32_t id) = 0;
  // The agents of the "ZELK" broker group, whatever their state.
  virtual errors::Result<std::vector<db::ZELKBroker>> GetZELKBrokers(const request::Context& ctx,
                                                                     sqldb::SQLTX* tx) = 0;
  // Updates the stored cluster of the record's id, else inserts a new one; gives the row read back.
  virtual errors::Result<db::TolvarCluster> SaveTolvarCluster(const request::Context& ctx, sqldb::SQLTX* tx,
                                                              const db::TolvarCluster* cluster) = 0;
};

}  // namespace dravik::lumbra_cluster
