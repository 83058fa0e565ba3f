// The check bundle routes. Until the resource's package lands, each route runs through the
// chain and answers "Development" (501); paths and methods that no route takes are answered 404.
#include "server/routes/pending_routes.h"
#include "server/server.h"

namespace dravik::server {

void Server::CheckBundleHandler(ResponseWriter& w, Request& r) {
  detail::dispatchPending(
      *this,
      {
          {"GET", "/check_bundle", "check_bundle"},
          {"GET", "/check_bundle/", "check_bundle"},
          {"GET", "/check_bundle/library", "check_counts"},
          {"GET", "/check_bundle/*", "check_bundle"},
          {"PUT", "/check_bundle/*", "check_bundle", false},
          {"POST", "/check_bundle", "check_bundle", false},
          {"POST", "/check_bundle/", "check_bundle", false},
          {"DELETE", "/check_bundle/*", "check_bundle", false},
      },
      w, r);
}

}  // namespace dravik::server
