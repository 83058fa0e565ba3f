// The metric service: searches of the account's metrics on its time-series cluster, joined with
// the stored check and metric rows and ordered and paged in memory; one metric by check and name;
// and the units of a metric. Built per request; keeps nothing between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include <nlohmann/json.hpp>

#include "json/json.h"
#include "logger/logger.h"
#include "metric/cluster.h"
#include "metric/lumbra.h"
#include "metric/metric.h"
#include "metric/search_request.h"
#include "metric/store.h"
#include "request/context.h"
#include "search/query_tree.h"
#include "sqldb/sqldb.h"
#include "tolvarkit/metric_name.h"

namespace dravik::metric {

// The search view.
struct SearchResult {
  std::vector<SearchData> Data{};  // "data", an empty array when there are none
  std::int64_t Total = 0;          // "total"
  std::string Query{};             // "query"
  std::string LumbraQuery{};       // "lumbra_query", left out when empty
  std::string Timestamp{};         // "timestamp", left out when empty
  std::string ActivityStart{};     // "activity_start_secs"
  std::string ActivityEnd{};       // "activity_end_secs"
  json::Value ToJSON() const;
};

// The query view: what the search names, as the web interface reads it.
struct QueryResult {
  std::string Metric{};                 // "metric", left out when empty
  std::optional<json::Value> Filter{};  // "filter", left out when absent
  json::Value ToJSON() const;
};

// A search's answer: the page, the total the database reported and whether more follow; a
// count-only search gives only Count (and a total of 1).
struct MetricPage {
  std::vector<Metric> Metrics{};
  std::int64_t Total = 0;
  bool More = false;
  std::optional<FindTagsCount> Count{};
};

// One page of an account's metric clusters, in page order.
struct MetricClusters {
  std::vector<MetricCluster> List{};
  bool More = false;
};

// One sort entry: the index text of a metric and the metric's place in the list.
struct metricSort {
  std::string Index;
  std::size_t At = 0;
};
using metricSorts = std::vector<metricSort>;

class Service {
 public:
  // Use NewService.
  Service(std::shared_ptr<DB> db, std::shared_ptr<Lumbra> lumbra, std::shared_ptr<logger::Logger> log);

  // Read permission; fills the active window's and the range's defaults into req.
  errors::Result<MetricPage> GetMetrics(const request::Context& ctx, QueryRequest& req);
  errors::Result<MetricPage> GetMetricSearch(const request::Context& ctx, std::string_view rawQuery);
  errors::Result<SearchResult> GetSearch(const request::Context& ctx, std::string_view rawQuery);
  // Parses only: no permission check, no store, no database.
  errors::Result<QueryResult> GetQuery(const request::Context& ctx, std::string_view rawQuery);
  // The search of a prepared request, without permission check or defaults.
  errors::Result<MetricPage> metricSearch(const request::Context& ctx, const QueryRequest& req);

  // One metric named by check and name; fills the active window's defaults into req.
  errors::Result<Metric> GetMetricByID(const request::Context& ctx, IDRequest& req);
  // Stores the units of the metric its CID names; answers the metric read back.
  errors::Result<Metric> SaveMetric(const request::Context& ctx, const Metric& m);

  // Metric clusters. Reads with an extra text holding "_matching_metrics" or
  // "_matching_uuid_metrics" list the metrics the cluster's queries match, searched in parallel.
  errors::Result<MetricClusters> GetMetricClusters(const request::Context& ctx, std::string_view rawQuery);
  errors::Result<MetricCluster> GetMetricClusterByID(const request::Context& ctx, std::int32_t id,
                                                     std::string_view extra);
  // Answers the cluster read back, with its queries and without matching metrics.
  errors::Result<MetricCluster> SaveMetricCluster(const request::Context& ctx, const MetricCluster& c);
  errors::Result<std::int64_t> DeleteMetricCluster(const request::Context& ctx, std::int32_t id);

  // The join with the stored rows: check facts for every metric of a stored check, status and
  // units for the metric of a stored row. Keeps the list's order; of metrics with the same check
  // and name only the last stays.
  errors::Result<std::vector<Metric>> getMetadata(const request::Context& ctx, std::vector<Metric> metrics);

  const std::shared_ptr<DB>& Store() const { return db_; }

 private:
  struct found {
    std::vector<Metric> Metrics;
    std::int64_t Count = 0;
    std::optional<FindTagsCount> CountOnly;
  };
  errors::Result<found> getMetrics(const request::Context& ctx, const search::QueryTree& tree,
                                   const QueryRequest& req);
  // The page of the ordered list and whether it holds fewer metrics than the total.
  std::pair<std::vector<Metric>, bool> orderLimitResults(const request::Context& ctx, std::vector<Metric> metrics,
                                                         const QueryRequest& req, std::int64_t total);
  // Fills the matching-metric lists the extra text asks for: one search task per query on a
  // thread of its own, all joined before it returns.
  errors::Status getMatchingMetrics(const request::Context& ctx, MetricCluster& cluster, std::string_view extra);
  errors::Result<Metric> lookup(const request::Context& ctx, IDRequest& req, const logger::Data& data);

  std::shared_ptr<DB> db_;
  std::shared_ptr<Lumbra> lumbra_;
  std::shared_ptr<logger::Logger> log_;
};

// None without an SQL handle or without a gateway view; an absent logger becomes the null logger.
std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<sqldb::SQLDB> sql,
                                    std::shared_ptr<Lumbra> lumbra);

// One order pass: the metrics that take part under the sort name (matched exactly), ordered by
// their index text (stable: equal ones keep their order), "desc" (any case) descending. A name not
// in the table, or no metric taking part, gives the list unchanged.
std::vector<Metric> sortMetrics(std::vector<Metric> metrics, std::string_view name, std::string_view dir);

// The tag query naming one metric of a check: its base name, the check (UUID as given, else the
// id) and each stream tag as base64 category and value.
std::string metricIDQuery(const IDRequest& req, std::string_view baseName,
                          const std::vector<tolvarkit::Tag>& streamTags);

}  // namespace dravik::metric
