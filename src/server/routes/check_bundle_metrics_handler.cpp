// The check bundle metrics routes. Until the resource's package lands, each route runs through the
// chain and answers "Development" (501); paths and methods that no route takes are answered 404.
#include "server/routes/pending_routes.h"
#include "server/server.h"

namespace dravik::server {

void Server::CheckBundleMetricsHandler(ResponseWriter& w, Request& r) {
  detail::dispatchPending(
      *this,
      {
          {"GET", "/check_bundle_metrics/*", "check_bundle_metrics"},
          {"PUT", "/check_bundle_metrics/*", "check_bundle_metrics"},
      },
      w, r);
}

}  // namespace dravik::server
