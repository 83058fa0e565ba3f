// The metric store of the metric benchmarks, in memory.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "metric/store.h"

namespace metric_bench {

using namespace dravik;

// Cluster n has n queries; the store has no metric rows, so the join's work is its indexes alone.
class StubStore final : public metric::DB {
 public:
  // Fails with ErrDatabase, so a benchmark can only measure paths that work without opening a
  // transaction.
  errors::Result<std::unique_ptr<sqldb::SQLTX>> BeginTx(const request::Context&, const sqldb::TxOptions&) override {
    return std::unexpected(errors::New(errors::ErrDatabase, "no transactions"));
  }
  errors::Result<std::vector<metric::db::Metadata>> GetMetadata(const request::Context&, sqldb::SQLTX*,
                                                                const std::vector<std::string>&,
                                                                const std::vector<std::string>&) override {
    // No rows is a success here, not an error, so a search goes on with nothing stored to join to
    // its items.
    return std::vector<metric::db::Metadata>{};
  }
  errors::Result<metric::db::Metric> SaveMetric(const request::Context&, sqldb::SQLTX*,
                                                const metric::db::Metric&) override {
    return std::unexpected(errors::New(errors::ErrDatabase, "no saves"));
  }
  errors::Result<metric::MetricClusterList> GetMetricClusters(const request::Context&, sqldb::SQLTX*,
                                                              const sqldb::QueryRequest&) override {
    return metric::MetricClusterList{};
  }
  errors::Result<metric::db::MetricCluster> GetMetricClusterByID(const request::Context&, sqldb::SQLTX*,
                                                                 std::int32_t id) override {
    // Every id is found, whatever its value, and fields other than the id and the name keep their
    // defaults.
    metric::db::MetricCluster c;
    c.MetricClusterID = id;
    c.Name = "cluster";
    return c;
  }
  errors::Result<std::map<std::int32_t, std::vector<metric::db::MetricClusterPart>>> GetMetricClusterParts(
      const request::Context&, sqldb::SQLTX*, const std::vector<std::int32_t>& ids) override {
    // The id doubles as the number of parts: id 8 gives metric0 to metric7, which is how
    // BM_ClusterWithMatchingMetrics picks its query count and why it expects 8 * 10 = 80 metrics.
    // An id of zero or less adds no key to the map, since out[id] is touched only inside the inner
    // loop. An id listed twice gets its parts twice: {2, 2} leaves four parts under key 2.
    std::map<std::int32_t, std::vector<metric::db::MetricClusterPart>> out;
    for (auto id : ids) {
      for (int i = 0; i < id; ++i) {
        metric::db::MetricClusterPart p;
        p.MetricClusterID = id;
        p.Query = "metric" + std::to_string(i);
        p.SearchVersion = 3;
        out[id].push_back(std::move(p));
      }
    }
    return out;
  }
  errors::Result<metric::db::MetricCluster> SaveMetricCluster(const request::Context&, sqldb::SQLTX*,
                                                              const metric::db::MetricCluster&,
                                                              const std::vector<metric::db::MetricClusterPart>&) override {
    return std::unexpected(errors::New(errors::ErrDatabase, "no saves"));
  }
  errors::Result<std::int64_t> DeleteMetricCluster(const request::Context&, sqldb::SQLTX*, std::int32_t) override {
    // Succeeds with a count of zero, unlike the saves, which return an error.
    return 0;
  }
};

}  // namespace metric_bench
