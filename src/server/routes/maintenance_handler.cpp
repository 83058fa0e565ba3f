// The maintenance routes. Until the resource's package lands, each route runs through the
// chain and answers "Development" (501); paths and methods that no route takes are answered 404.
#include "server/routes/maintenance.h"
#include "server/routes/pending_routes.h"
#include "server/server.h"

namespace dravik::server {

MaintenanceServiceFactory getMaintenanceService = detail::pendingService<MaintenanceService>();

void Server::MaintenanceHandler(ResponseWriter& w, Request& r) {
  detail::dispatchPending(
      *this,
      {
          {"GET", "/maintenance", "maintenance"},
          {"GET", "/maintenance/", "maintenance"},
          {"POST", "/maintenance", "maintenance"},
          {"POST", "/maintenance/", "maintenance"},
          {"GET", "/maintenance/*", "maintenance"},
          {"PUT", "/maintenance/*", "maintenance"},
          {"DELETE", "/maintenance/*", "maintenance"},
      },
      w, r);
}

}  // namespace dravik::server
