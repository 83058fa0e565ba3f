// The metric cluster as the API reads and writes it: a named set of metric search queries with its
// description and tags, and on request the metrics the queries match.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"
#include "metric/db/records.h"

namespace dravik::metric {

struct MetricClusterQuery {
  std::string Query{};  // "query"
  std::string Type{};   // "type"
  std::string Ver{};    // "search_version": "v2" or "v3", left out when empty
  json::Value ToJSON() const;
};

struct MetricCluster {
  std::string CID{};                                                     // "_cid"
  std::int32_t AccountID = 0;                                            // not in JSON
  std::vector<std::string> MatchingMetrics{};                            // "_matching_metrics"
  std::map<std::string, std::vector<std::string>> MatchingUUIDMetrics{};  // "_matching_uuid_metrics"
  std::string Description{};                                             // "description"
  std::string Name{};                                                    // "name"
  std::vector<MetricClusterQuery> Queries{};                             // "queries", null when none
  std::vector<std::string> Tags{};                                       // "tags", null when none

  json::Value ToJSON() const;
  // Keys not in the record are ignored; a member of the wrong kind fails with "InvalidValue"
  // "unable to decode request JSON: " and the reader's text.
  static errors::Result<MetricCluster> FromJSON(const json::Value& value);
};

// The stored cluster and its parts: "_cid" gives the id (empty: a new cluster); empty texts and
// lists are left for the store to keep.
struct StoredMetricCluster {
  db::MetricCluster Cluster;
  std::vector<db::MetricClusterPart> Parts;
};
errors::Result<StoredMetricCluster> metricClusterToDB(const MetricCluster& c);
MetricCluster metricClusterFromDB(const db::MetricCluster& c, const std::vector<db::MetricClusterPart>& parts);

}  // namespace dravik::metric
