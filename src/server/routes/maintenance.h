// The maintenance routes' view of their service, and the factory that builds one for each request.
// Until the resource's package lands the interface has no operations and the factory gives a
// placeholder.
#pragma once

#include <functional>
#include <memory>

namespace dravik::server {

class Server;

class MaintenanceService {
 public:
  virtual ~MaintenanceService() = default;
};
using MaintenanceServiceFactory = std::function<std::shared_ptr<MaintenanceService>(Server&)>;
extern MaintenanceServiceFactory getMaintenanceService;

}  // namespace dravik::server
