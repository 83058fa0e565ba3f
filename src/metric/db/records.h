// The rows of the metric store: what GetMetadata reads of checks, bundles, broker groups and
// metric rows, a stored metric row, and what the units update returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace dravik::metric::db {

// One row of GetMetadata: a check's facts and, when one of the asked names of that check has
// stored units or is active, that metric's state (else the three metric fields are absent).
struct Metadata {
  std::string CheckUUID{};
  std::int32_t CheckID = 0;
  std::int32_t CheckBundleID = 0;
  bool CheckActive = false;
  std::string CheckTarget{};
  std::string CheckModule{};
  std::string DisplayName{};
  std::string BrokerName{};
  std::optional<std::string> MetricName{};
  std::optional<bool> MetricActive{};
  std::optional<std::string> MetricUnits{};
};

// A stored metric row, and the input of SaveMetric.
struct Metric {
  std::string CheckUUID{};
  std::string MetricName{};
  std::int32_t AccountID = 0;
  std::int32_t CheckID = 0;
  std::optional<std::string> Type{};
  bool Active = false;
  std::string Histogram{};
  std::optional<std::string> Units{};
};

// The row the units update returns.
struct MetricUpdate {
  std::string CheckUUID{};
  std::string MetricName{};
  std::optional<std::string> Units{};
};

}  // namespace dravik::metric::db
