/*
 * Converts a bundle's metric list to its JSON document and back. Writing gives both "_cid" and
 * "metrics", with an empty array when there are no metrics; reading lets either be missing or null
 * and leaves that field at its default.
 */
#include "check/bundle_metrics.h"

#include <nlohmann/json.hpp>

namespace dravik::check {

json::Value CheckBundleMetrics::ToJSON() const {
  json::Value out = json::Value::object();
  out["_cid"] = CID;
  json::Value list = json::Value::array();
  for (const auto& m : Metrics) list.push_back(m.ToJSON());
  out["metrics"] = std::move(list);
  return out;
}

errors::Result<CheckBundleMetrics> CheckBundleMetrics::FromJSON(const json::Value& doc) {
  if (!doc.is_object()) {
    return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid check bundle metrics: expected an object"));
  }
  CheckBundleMetrics out;
  if (auto it = doc.find("_cid"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid _cid value: expected a text"));
    out.CID = it->get<std::string>();
  }
  if (auto it = doc.find("metrics"); it != doc.end() && !it->is_null()) {
    // An error from a metric is passed on unchanged, and no partly read list is returned.
    auto metrics = metricsFromJSON(*it);
    if (!metrics) return std::unexpected(metrics.error());
    out.Metrics = std::move(*metrics);
  }
  return out;
}

}  // namespace dravik::check
