// The worksheet routes. Until the resource's package lands, each route runs through the
// chain and answers "Development" (501); paths and methods that no route takes are answered 404.
#include "server/routes/worksheet.h"
#include "server/routes/pending_routes.h"
#include "server/server.h"

namespace dravik::server {

WorksheetServiceFactory getWorksheetService = detail::pendingService<WorksheetService>();

void Server::WorksheetHandler(ResponseWriter& w, Request& r) {
  detail::dispatchPending(
      *this,
      {
          {"GET", "/worksheet", "worksheet"},
          {"GET", "/worksheet/", "worksheet"},
          {"POST", "/worksheet", "worksheet"},
          {"POST", "/worksheet/", "worksheet"},
          {"GET", "/worksheet/*", "worksheet"},
          {"PUT", "/worksheet/*", "worksheet"},
          {"DELETE", "/worksheet/*", "worksheet"},
      },
      w, r);
}

}  // namespace dravik::server
