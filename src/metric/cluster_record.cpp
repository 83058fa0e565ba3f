/*
 * Converts metric clusters between JSON, the API record and the stored cluster with its parts.
 * Incoming JSON goes through FromJSON and then metricClusterToDB, which yields one part per query
 * in the same order; stored data returns through metricClusterFromDB and ToJSON. Empty texts stand
 * for absent values in the API record, and the conversions map them to and from empty optionals.
 */
#include <nlohmann/json.hpp>

#include "metric/cluster.h"
#include "metric/detail/json_read.h"
#include "toolkit/parse_number.h"

namespace dravik::metric {

json::Value MetricClusterQuery::ToJSON() const {
  json::Value out = json::Value::object();
  out["query"] = Query;
  out["type"] = Type;
  if (!Ver.empty()) out["search_version"] = Ver;
  return out;
}

json::Value MetricCluster::ToJSON() const {
  json::Value out = json::Value::object();
  out["_cid"] = CID;
  if (!MatchingMetrics.empty()) out["_matching_metrics"] = MatchingMetrics;
  // Both matching members are left out when empty, while queries and tags below are written as
  // null, so a reader finds those two keys in every cluster.
  if (!MatchingUUIDMetrics.empty()) {
    json::Value byCheck = json::Value::object();
    for (const auto& [uuid, names] : MatchingUUIDMetrics) byCheck[uuid] = names;
    out["_matching_uuid_metrics"] = std::move(byCheck);
  }
  out["description"] = Description;
  out["name"] = Name;
  if (Queries.empty()) {
    out["queries"] = nullptr;
  } else {
    json::Value queries = json::Value::array();
    for (const auto& q : Queries) queries.push_back(q.ToJSON());
    out["queries"] = std::move(queries);
  }
  if (Tags.empty()) {
    out["tags"] = nullptr;
  } else {
    out["tags"] = Tags;
  }
  return out;
}

// The first misfit ends the reading, and its text becomes the end of the error message. Missing or
// null queries and matching maps leave their members empty.
errors::Result<MetricCluster> MetricCluster::FromJSON(const json::Value& value) {
  auto failed = [](const std::string& text) {
    return std::unexpected(errors::New(errors::ErrInvalidValue, "unable to decode request JSON: " + text));
  };
  if (!value.is_object()) return failed(detail::notAnObject(value, "metric cluster"));
  MetricCluster c;
  std::string failure;
  // The && chain stops at the first reader that fails, so the failure text belongs to that member.
  bool ok = detail::readText(value, "_cid", c.CID, failure) &&
            detail::readTexts(value, "_matching_metrics", c.MatchingMetrics, failure) &&
            detail::readText(value, "description", c.Description, failure) &&
            detail::readText(value, "name", c.Name, failure) && detail::readTexts(value, "tags", c.Tags, failure);
  if (!ok) return failed(failure);
  if (auto it = value.find("_matching_uuid_metrics"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) return failed(detail::notAnObject(*it, "map of matching metrics"));
    for (const auto& [uuid, names] : it->items()) {
      // readTexts looks a list up by key in an object, so each list is wrapped in a small holder
      // under "names".
      json::Value holder = json::Value::object();
      holder["names"] = names;
      // Indexing the map creates the entry before its list is read, so a uuid with an empty list
      // keeps its key.
      if (!detail::readTexts(holder, "names", c.MatchingUUIDMetrics[uuid], failure)) return failed(failure);
    }
  }
  if (auto it = value.find("queries"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) return failed(detail::notAnObject(*it, "list of queries"));
    for (const auto& q : *it) {
      MetricClusterQuery query;
      // A null element still adds a query, with all its texts empty, so the list keeps its length
      // and order.
      if (!q.is_null()) {
        if (!q.is_object()) return failed(detail::notAnObject(q, "metric cluster query"));
        ok = detail::readText(q, "query", query.Query, failure) && detail::readText(q, "type", query.Type, failure) &&
             detail::readText(q, "search_version", query.Ver, failure);
        if (!ok) return failed(failure);
      }
      c.Queries.push_back(std::move(query));
    }
  }
  return c;
}

// Fails only when the id does not parse as a 32-bit decimal after the prefix is removed:
// "/metric_cluster/42" and "42" both give 42.
errors::Result<StoredMetricCluster> metricClusterToDB(const MetricCluster& c) {
  StoredMetricCluster out;
  if (!c.CID.empty()) {
    std::string rest = c.CID;
    constexpr std::string_view prefix = "/metric_cluster/";
    if (auto at = rest.find(prefix); at != std::string::npos) rest.erase(at, prefix.size());
    auto id = toolkit::ParseDecimalInt32(rest);
    if (!id) return std::unexpected(errors::Validation("metric_cluster", "_cid", c.CID));
    out.Cluster.MetricClusterID = *id;
  }
  if (!c.Name.empty()) out.Cluster.Name = c.Name;
  if (!c.Description.empty()) out.Cluster.Description = c.Description;
  out.Cluster.Tags = c.Tags;
  // An account of 0 means none was set and stays absent in the row; metricClusterFromDB turns
  // absent back into 0.
  if (c.AccountID != 0) out.Cluster.AccountID = c.AccountID;
  for (const auto& q : c.Queries) {
    db::MetricClusterPart part;
    // Each part carries the cluster's id, so the id must be parsed before this loop. For a new
    // cluster it is the row's default.
    part.MetricClusterID = out.Cluster.MetricClusterID;
    if (!q.Query.empty()) part.Query = q.Query;
    if (!q.Type.empty()) part.PartType = q.Type;
    // Any other version text, such as "v4", sets nothing and is not refused, so the part keeps its
    // default SearchVersion.
    if (q.Ver == "v2") part.SearchVersion = 2;
    if (q.Ver == "v3") part.SearchVersion = 3;
    out.Parts.push_back(std::move(part));
  }
  return out;
}

// Fills in what the rows hold; the matching metrics stay empty here. Parts become queries in the
// order given.
MetricCluster metricClusterFromDB(const db::MetricCluster& c, const std::vector<db::MetricClusterPart>& parts) {
  MetricCluster out;
  out.CID = "/metric_cluster/" + std::to_string(c.MetricClusterID);
  out.AccountID = c.AccountID.value_or(0);
  out.Description = c.Description.value_or("");
  out.Name = c.Name.value_or("");
  out.Tags = c.Tags;
  for (const auto& p : parts) {
    MetricClusterQuery q;
    q.Query = p.Query.value_or("");
    q.Type = p.PartType.value_or("");
    // A version other than 2 or 3 leaves Ver empty, and ToJSON then omits "search_version".
    if (p.SearchVersion == 2) q.Ver = "v2";
    if (p.SearchVersion == 3) q.Ver = "v3";
    out.Queries.push_back(std::move(q));
  }
  return out;
}

}  // namespace dravik::metric
