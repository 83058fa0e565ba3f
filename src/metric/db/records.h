// The rows of the metric store: what GetMetadata reads of checks, bundles, broker groups and
// metric rows, a stored metric row, what the units update returns, and the stored metric clusters
// with their parts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"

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

// A stored metric cluster.
struct MetricCluster {
  std::int32_t MetricClusterID = 0;  // 0 for a cluster not yet stored
  std::optional<std::string> Name{};
  std::optional<std::string> Description{};
  std::vector<std::string> Tags{};
  std::optional<std::int32_t> LastModifiedBy{};
  std::optional<std::string> LastModifiedOn{};  // as PostgreSQL prints it
  std::optional<std::int64_t> LastModifiedOnEpoch{};
  std::optional<std::int32_t> AccountID{};

  // A negative id or account id is refused ("metric_cluster").
  errors::Status Validate() const;
};

// One query of a stored cluster.
struct MetricClusterPart {
  std::int32_t MetricClusterPartID = 0;
  std::int32_t MetricClusterID = 0;
  std::optional<std::string> Query{};
  std::optional<std::string> PartType{};
  std::optional<std::int32_t> SearchVersion{};

  // Negative ids, an unknown type, a version other than 0, 2 or 3, and a query its version's
  // grammar refuses ("metric_cluster_part").
  errors::Status Validate() const;
};

}  // namespace dravik::metric::db
