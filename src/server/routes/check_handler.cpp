// The check routes. Until the resource's package lands, each route runs through the
// chain and answers "Development" (501); paths and methods that no route takes are answered 404.
#include "server/routes/check.h"
#include "server/routes/pending_routes.h"
#include "server/server.h"

namespace dravik::server {

CheckServiceFactory getCheckService = detail::pendingService<CheckService>();

void Server::CheckHandler(ResponseWriter& w, Request& r) {
  detail::dispatchPending(
      *this,
      {
          {"GET", "/check", "check"},
          {"GET", "/check/", "check"},
          {"GET", "/check/library", "check_counts"},
          {"GET", "/check/library/", "check_counts"},
          {"GET", "/check/*", "check"},
      },
      w, r);
}

}  // namespace dravik::server
