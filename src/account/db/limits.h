// An account's limits and usage, and the ids of its contact groups.
#pragma once

#include <cstdint>

namespace dravik::account::db {

struct AccountLimits {
  std::int32_t AccountID = 0;  // never written in JSON
  std::int32_t PublicMetricLimit = 0;
  std::int32_t PublicMetricsUsed = 0;
  std::int32_t EnterpriseMetricLimit = 0;
  std::int32_t EnterpriseMetricsUsed = 0;
  std::int32_t HostLimit = 0;
  std::int32_t HostsUsed = 0;  // counted from the account's hosts, not stored
  std::int32_t MetricLimit = 0;
  std::int32_t MetricsUsed = 0;
};

struct ContactGroup {
  std::int32_t ContactGroupID = 0;
};

}  // namespace dravik::account::db
