// A maintenance window as stored: the item kind and the item (a host name, or a check, rule-set or
// account id in decimal), the severities it holds back, its start and stop, and who changed it last.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"

namespace dravik::maintenance::db {

struct Maintenance {
  std::int32_t MaintenanceID = 0;               // "maintenance_id"; 0 until stored
  std::optional<std::string> MaintenanceType{};  // "host", "check", "metric" or "account"
  std::optional<std::string> MaintenanceItem{};
  std::vector<std::int32_t> Priorities{};       // severities 1 to 5
  std::optional<std::int64_t> StartOn{};        // Unix seconds
  std::optional<std::int64_t> StopOn{};
  std::optional<bool> Active{};
  std::optional<std::int32_t> LastModifiedBy{};
  std::optional<std::int64_t> LastModifiedOn{};
  std::optional<std::int32_t> AccountID{};
  std::optional<std::string> Notes{};
  std::vector<std::string> Tags{};

  // The record alone: id, kind, severities, modifying user and account in range.
  errors::Status Validate() const;
  json::Value ToJSON() const;
};

}  // namespace dravik::maintenance::db
