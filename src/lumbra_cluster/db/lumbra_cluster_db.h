// The store of the database clusters (tolvar_clusters), of the clusters the active accounts use
// (accounts) and of the agents of the "ZELK" broker group (tavos, tavo_groups). It keeps nothing
// but its SQL handle; statements run exactly as written, without paging or order.
#pragma once

#include <memory>

#include "lumbra_cluster/store.h"
#include "sqldb/sqldb.h"

namespace dravik::lumbra_cluster::db {

class LumbraClusterDB final : public lumbra_cluster::DB {
 public:
  // Use NewLumbraClusterDB.
  explicit LumbraClusterDB(std::shared_ptr<sqldb::SQLDB> sql) : sql_(std::move(sql)) {}

  errors::Result<std::unique_ptr<sqldb::SQLTX>> BeginTx(const request::Context& ctx,
                                                        const sqldb::TxOptions& options) override;
  errors::Result<std::int64_t> DeleteTolvarCluster(const request::Context& ctx, sqldb::SQLTX* tx,
                                                   std::int32_t id) override;
  errors::Result<std::vector<AccountTolvarCluster>> GetAccountTolvarClusters(const request::Context& ctx,
                                                                             sqldb::SQLTX* tx) override;
  errors::Result<std::vector<TolvarCluster>> GetAllTolvarClusters(const request::Context& ctx,
                                                                  sqldb::SQLTX* tx) override;
  errors::Result<TolvarCluster> GetTolvarClusterByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                     std::int32_t id) override;
  errors::Result<std::vector<ZELKBroker>> GetZELKBrokers(const request::Context& ctx, sqldb::SQLTX* tx) override;
  errors::Result<TolvarCluster> SaveTolvarCluster(const request::Context& ctx, sqldb::SQLTX* tx,
                                                  const TolvarCluster* cluster) override;

  sqldb::SQLDB& SQL() const { return *sql_; }

 private:
  std::shared_ptr<sqldb::SQLDB> sql_;
};

// None without an SQL handle.
std::shared_ptr<LumbraClusterDB> NewLumbraClusterDB(std::shared_ptr<sqldb::SQLDB> sql);

}  // namespace dravik::lumbra_cluster::db
