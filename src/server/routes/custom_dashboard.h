// The custom dashboard routes' view of their service, and the factory that builds one for each request.
// Until the resource's package lands the interface has no operations and the factory gives a
// placeholder.
#pragma once

#include <functional>
#include <memory>

namespace dravik::server {

class Server;

class CustomDashboardService {
 public:
  virtual ~CustomDashboardService() = default;
};
using CustomDashboardServiceFactory = std::function<std::shared_ptr<CustomDashboardService>(Server&)>;
extern CustomDashboardServiceFactory getCustomDashboardService;

}  // namespace dravik::server
