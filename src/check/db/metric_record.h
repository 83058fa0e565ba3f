// The stored records around a check's metrics: the shared filter sets, the metric rows, the unit
// catalogue, and a bundle's parent check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "errors/errors.h"
#include "json/json.h"

namespace dravik::check::db {

struct CheckFilter {
  std::int32_t CheckFilterID = 0;
  std::string FilterRegex{};  // "check_<lowest check id>" for a bundle's rules, else a name pattern
  std::int32_t AutoAddLimit = 0;
  std::int32_t FilterVersion = 0;  // drawn from the definitions' sequence at every write
  std::string FilterRulesJSON{};

  errors::Status Validate() const;
  json::Value ToJSON() const;
};

struct CheckMetric {
  std::string CheckUUID{};
  std::string MetricName{};
  std::optional<std::string> Type{};  // "numeric" or "text"
  bool Active = false;
  std::int64_t LastModifiedOn = 0;
  std::int64_t CreatedOn = 0;
  std::string Histogram{};  // "false", "active", "inactive" ("true" is accepted)
  std::optional<std::string> Units{};
  // The owning check's, filled by reads only.
  std::optional<std::int32_t> CheckID{};
  std::optional<bool> CheckActive{};
  std::optional<std::string> CheckModule{};

  errors::Status Validate() const;
  json::Value ToJSON() const;
};

struct MetricUnit {
  std::string Units{};
  std::optional<std::int32_t> AccountID{};  // none: known to every account
};

struct ParentCheckInfo {
  std::int32_t CheckBundleID = 0;
  std::string CheckUUID{};
  std::int32_t AccountID = 0;
  std::int32_t TavoID = 0;
  std::string CheckModule{};
};

}  // namespace dravik::check::db
