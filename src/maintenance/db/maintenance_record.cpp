/*
 * Checks the fields of a maintenance window one by one and renders the window as JSON, without
 * touching the store or comparing fields with each other.
 */
#include "maintenance/db/maintenance_record.h"

#include <nlohmann/json.hpp>

namespace dravik::maintenance::db {

// Stops at the first field out of range. Unset optional fields, an empty severity list and id 0
// pass, because a save may leave fields out to keep the stored values; what a new window must have
// is demanded when it is created.
errors::Status Maintenance::Validate() const {
  if (MaintenanceID < 0) return std::unexpected(errors::Validation("maintenance", "maintenance_id", MaintenanceID));
  if (MaintenanceType && *MaintenanceType != "host" && *MaintenanceType != "check" && *MaintenanceType != "metric" &&
      *MaintenanceType != "account") {
    return std::unexpected(errors::Validation("maintenance", "maintenance_type", *MaintenanceType));
  }
  for (auto p : Priorities) {
    if (p < 1 || p > 5) return std::unexpected(errors::Validation("maintenance", "priorities value", p));
  }
  if (LastModifiedBy && *LastModifiedBy <= 0) {
    return std::unexpected(errors::Validation("maintenance", "last_modified_by", *LastModifiedBy));
  }
  if (AccountID && *AccountID <= 0) return std::unexpected(errors::Validation("maintenance", "account_id", *AccountID));
  return {};
}

json::Value Maintenance::ToJSON() const {
  json::Value out = json::Value::object();
  out["maintenance_id"] = MaintenanceID;
  if (MaintenanceType) out["maintenance_type"] = *MaintenanceType;
  if (MaintenanceItem) out["maintenance_item"] = *MaintenanceItem;
  if (!Priorities.empty()) out["priorities"] = Priorities;
  if (StartOn) out["start_on"] = *StartOn;
  if (StopOn) out["stop_on"] = *StopOn;
  // Unlike the other optional fields, which are omitted when unset, active is written as null.
  out["active"] = Active ? json::Value(*Active) : json::Value();
  if (LastModifiedBy) out["last_modified_by"] = *LastModifiedBy;
  if (LastModifiedOn) out["last_modified_on"] = *LastModifiedOn;
  if (AccountID) out["account_id"] = *AccountID;
  if (Notes) out["notes"] = *Notes;
  if (!Tags.empty()) out["tags"] = Tags;
  return out;
}

}  // namespace dravik::maintenance::db
