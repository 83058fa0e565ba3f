// The metric list of one check bundle as its own resource: read with what the agent reports now,
// and changed one metric at a time through the bundle save.
#pragma once

#include <string>
#include <vector>

#include "check/metric.h"
#include "errors/errors.h"
#include "json/json.h"

namespace dravik::check {

inline constexpr std::string_view kBundleMetricsPrefix = "/check_bundle_metrics/";

struct CheckBundleMetrics {
  std::string CID{};  // "/check_bundle_metrics/" and the bundle id
  std::vector<Metric> Metrics{};

  json::Value ToJSON() const;
  // Unknown keys are ignored; a member of the wrong kind is refused.
  static errors::Result<CheckBundleMetrics> FromJSON(const json::Value& doc);
};

}  // namespace dravik::check
