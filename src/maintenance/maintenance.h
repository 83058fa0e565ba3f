// The maintenance-window resource as callers see it: the API record with its lenient reader, its
// conversion to and from the stored row (a rule set is stored as the kind "metric", ids without
// their resource prefixes), and the service that checks permissions, converts and logs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"
#include "logger/logger.h"
#include "maintenance/db/maintenance_record.h"
#include "maintenance/store.h"
#include "request/context.h"
#include "sqldb/sqldb.h"

namespace dravik::maintenance {

struct Maintenance {
  std::string CID{};                      // "_cid": "/maintenance/" and the id
  std::optional<std::string> Item{};      // "item", in the API form of its type
  std::optional<std::string> Notes{};     // "notes"
  std::vector<std::int32_t> Severities{};  // "severities"
  std::optional<std::int64_t> Start{};    // "start", Unix seconds
  std::optional<std::int64_t> Stop{};     // "stop"
  std::vector<std::string> Tags{};        // "tags"
  std::optional<std::string> Type{};      // "type": "host", "check", "rule_set" or "account"

  json::Value ToJSON() const;
  // Reads a JSON object leniently (numbers as texts, severities as a text of digits); a member
  // that does not fit is refused as an own error naming the key and the value.
  static errors::Result<Maintenance> FromJSON(const json::Value& value);
};

struct MaintenanceWindows {
  std::vector<Maintenance> List{};
  bool More = false;
};

errors::Result<db::Maintenance> maintenanceToDB(const Maintenance& record);
Maintenance maintenanceFromDB(const db::Maintenance& row);

class Service {
 public:
  // Use NewService.
  Service(std::shared_ptr<DB> db, std::shared_ptr<logger::Logger> log);

  errors::Result<MaintenanceWindows> GetMaintenance(const request::Context& ctx, std::string_view rawQuery);
  errors::Result<Maintenance> GetMaintenanceByID(const request::Context& ctx, std::int32_t id);
  // Creates or updates the window; gives it as stored.
  errors::Result<Maintenance> SaveMaintenance(const request::Context& ctx, const Maintenance& record);
  // Cancels the window; gives 1.
  errors::Result<std::int64_t> DeleteMaintenance(const request::Context& ctx, std::int32_t id);

 private:
  std::shared_ptr<DB> db_;
  std::shared_ptr<logger::Logger> log_;
};

// None without an SQL handle; an absent logger becomes the null logger.
std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<sqldb::SQLDB> sql);

}  // namespace dravik::maintenance
