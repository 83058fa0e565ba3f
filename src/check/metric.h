// One metric of a check bundle as the API shows it, built from a stored metric row or typed from an
// agent's report.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/db/metric_record.h"
#include "errors/errors.h"
#include "json/json.h"
#include "json/stream.h"

namespace dravik::check {

struct Metric {
  std::string CheckUUID{};  // never in JSON
  std::string Name{};
  std::string Type{};    // "numeric", "text", "histogram", "composite", "zelk"; reads may give others
  std::string Status{};  // "active" or "available"
  std::optional<std::string> Units{};
  std::optional<std::vector<std::string>> Tags{};
  std::optional<std::string> Result{};  // "success", "noop" or "failure" in an answer

  errors::Status Validate() const;
  // Check UUID, name, type, status and units; tags and result take no part.
  bool Equals(const Metric& other) const;
  // "units" null when absent; "tags" and "result" left out when absent.
  json::Value ToJSON() const;
  // The text of ToJSON's document, written without building it.
  void WriteJSON(json::Stream& out) const;
};

// A "metrics" member as a request body carries it: a list of metric objects (texts where texts
// belong, unknown keys ignored). Read by the bundle body and the bundle-metrics body alike.
errors::Result<std::vector<Metric>> metricsFromJSON(const json::Value& list);

// A histogram marker of "active" makes a histogram, a metric of a composite check a composite.
// Takes the stored row: its texts move into the metric.
Metric metricFromDB(db::CheckMetric row);

// The type of an agent's one-letter type code; "unknown" for anything else.
std::string_view getMetricTypeFromCode(std::string_view code);

}  // namespace dravik::check
