// The metric store as the metric service sees it. MetricDB (metric/db/metric_db.h) is the store.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "metric/db/records.h"
#include "request/context.h"
#include "sqldb/query_request.h"
#include "sqldb/sqldb.h"

namespace dravik::metric {

// One page of an account's metric clusters and whether more rows follow it.
struct MetricClusterList {
  std::vector<db::MetricCluster> Clusters{};
  bool More = false;
};

// The account is always the request context's. Operations run in the transaction when one is
// given, else on the store's pool.
class DB {
 public:
  virtual ~DB() = default;
  virtual errors::Result<std::unique_ptr<sqldb::SQLTX>> BeginTx(const request::Context& ctx,
                                                                const sqldb::TxOptions& options) = 0;
  virtual errors::Result<std::vector<db::Metadata>> GetMetadata(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                const std::vector<std::string>& checkUUIDs,
                                                                const std::vector<std::string>& metricNames) = 0;
  virtual errors::Result<db::Metric> SaveMetric(const request::Context& ctx, sqldb::SQLTX* tx,
                                                const db::Metric& m) = 0;

  virtual errors::Result<MetricClusterList> GetMetricClusters(const request::Context& ctx, sqldb::SQLTX* tx,
                                                              const sqldb::QueryRequest& req) = 0;
  // "NotFound" "metric cluster not found" for an id the account does not have.
  virtual errors::Result<db::MetricCluster> GetMetricClusterByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                 std::int32_t id) = 0;
  // The parts of each of the clusters (callers name only clusters read for the account); clusters
  // without parts have no entry.
  virtual errors::Result<std::map<std::int32_t, std::vector<db::MetricClusterPart>>> GetMetricClusterParts(
      const request::Context& ctx, sqldb::SQLTX* tx, const std::vector<std::int32_t>& ids) = 0;
  // Inserts (id 0, or an id the account does not have) or updates the cluster with exactly the
  // given parts in one statement; gives the cluster read back.
  virtual errors::Result<db::MetricCluster> SaveMetricCluster(const request::Context& ctx, sqldb::SQLTX* tx,
                                                              const db::MetricCluster& cluster,
                                                              const std::vector<db::MetricClusterPart>& parts) = 0;
  // The number of the account's clusters deleted with their parts: 0 or 1.
  virtual errors::Result<std::int64_t> DeleteMetricCluster(const request::Context& ctx, sqldb::SQLTX* tx,
                                                           std::int32_t id) = 0;
};

}  // namespace dravik::metric
