// The store of the metric service: the check, bundle and broker-group facts and the stored state of
// the metrics a tag search found, and the units of one metric. The rows belong to the check
// subsystem; this store only reads them and writes a metric's units.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "request/context.h"
#include "sqldb/field.h"
#include "metric/db/records.h"
#include "metric/store.h"
#include "sqldb/sqldb.h"

namespace dravik::metric::db {

// The columns the statements name; the third gives the RETURNING list of the units update.
std::span<const sqldb::Field> metadataSearchFields();
std::span<const sqldb::Field> metricSearchFields();
std::span<const sqldb::Field> metricUpdateFields();
std::span<const sqldb::Field> metricClustersSearchFields();
std::span<const sqldb::Field> metricClusterPartsSearchFields();

class MetricDB final : public metric::DB {
  using MetricClusterList = metric::MetricClusterList;

 public:
  // Use NewMetricDB.
  explicit MetricDB(std::shared_ptr<sqldb::SQLDB> sql) : sql_(std::move(sql)) {}

  errors::Result<std::unique_ptr<sqldb::SQLTX>> BeginTx(const request::Context& ctx,
                                                        const sqldb::TxOptions& options) override;
  // The rows of the account's checks among the UUIDs, with the state of the named metrics. Texts
  // that are no UUID name no check and are not sent.
  errors::Result<std::vector<Metadata>> GetMetadata(const request::Context& ctx, sqldb::SQLTX* tx,
                                                    const std::vector<std::string>& checkUUIDs,
                                                    const std::vector<std::string>& metricNames) override;
  // Finds the account's metric by name and check (the UUID when set, else the id) and stores the
  // wanted units when they are given, not empty and not the stored ones; gives the stored row with
  // the units now in force.
  errors::Result<Metric> SaveMetric(const request::Context& ctx, sqldb::SQLTX* tx, const Metric& m) override;

  errors::Result<MetricClusterList> GetMetricClusters(const request::Context& ctx, sqldb::SQLTX* tx,
                                                      const sqldb::QueryRequest& req) override;
  errors::Result<MetricCluster> GetMetricClusterByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                     std::int32_t id) override;
  errors::Result<std::map<std::int32_t, std::vector<MetricClusterPart>>> GetMetricClusterParts(
      const request::Context& ctx, sqldb::SQLTX* tx, const std::vector<std::int32_t>& ids) override;
  errors::Result<MetricCluster> SaveMetricCluster(const request::Context& ctx, sqldb::SQLTX* tx,
                                                  const MetricCluster& cluster,
                                                  const std::vector<MetricClusterPart>& parts) override;
  errors::Result<std::int64_t> DeleteMetricCluster(const request::Context& ctx, sqldb::SQLTX* tx,
                                                   std::int32_t id) override;

  sqldb::SQLDB& SQL() const { return *sql_; }

 private:
  // Holds the account's cluster row until tx ends; gives whether there is one.
  errors::Result<bool> lockMetricCluster(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id,
                                         std::int32_t account);

  std::shared_ptr<sqldb::SQLDB> sql_;
};

// None without an SQL handle.
std::shared_ptr<MetricDB> NewMetricDB(std::shared_ptr<sqldb::SQLDB> sql);

}  // namespace dravik::metric::db
