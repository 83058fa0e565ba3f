// The maintenance routes' view of their service, and the factory that builds one for each request;
// tests put another function in the factory's place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "errors/errors.h"
#include "maintenance/maintenance.h"
#include "request/context.h"

namespace dravik::server {

class Server;

class MaintenanceService {
 public:
  virtual ~MaintenanceService() = default;
  virtual errors::Result<std::int64_t> DeleteMaintenance(const request::Context& ctx, std::int32_t id) = 0;
  virtual errors::Result<maintenance::MaintenanceWindows> GetMaintenance(const request::Context& ctx,
                                                                         std::string_view rawQuery) = 0;
  virtual errors::Result<maintenance::Maintenance> GetMaintenanceByID(const request::Context& ctx,
                                                                      std::int32_t id) = 0;
  virtual errors::Result<maintenance::Maintenance> SaveMaintenance(const request::Context& ctx,
                                                                   const maintenance::Maintenance& record) = 0;
};
using MaintenanceServiceFactory = std::function<std::shared_ptr<MaintenanceService>(Server&)>;
extern MaintenanceServiceFactory getMaintenanceService;

}  // namespace dravik::server
