// The alert routes. Until the resource's package lands, each route runs through the
// chain and answers "Development" (501); paths and methods that no route takes are answered 404.
#include "server/routes/alert.h"
#include "server/routes/pending_routes.h"
#include "server/server.h"

namespace dravik::server {

AlertServiceFactory getAlertService = detail::pendingService<AlertService>();

void Server::AlertHandler(ResponseWriter& w, Request& r) {
  detail::dispatchPending(
      *this,
      {
          {"GET", "/alert", "alert"},
          {"GET", "/alert/", "alert"},
          {"POST", "/alert/notification", "alert"},
          {"POST", "/alert/notification/", "alert"},
          {"GET", "/alert/*", "alert"},
          {"PUT", "/alert/*", "alert"},
          {"POST", "/alert/*", "alert"},
      },
      w, r);
}

void Server::AlertInternalHandler(ResponseWriter& w, Request& r) {
  detail::dispatchPending(
      *this,
      {
          {"POST", "/alert/notification", "alert"},
          {"POST", "/alert/notification/", "alert"},
      },
      w, r, [this](ResponseWriter& w2, Request& r2) { AlertHandler(w2, r2); });
}

}  // namespace dravik::server
