// The zelk routes. Until the resource's package lands, each route runs through the
// chain and answers "Development" (501); paths and methods that no route takes are answered 404.
#include "server/routes/pending_routes.h"
#include "server/server.h"

namespace dravik::server {

void Server::ZELKHandler(ResponseWriter& w, Request& r) {
  detail::dispatchPending(
      *this,
      {
          {"GET", "/zelk", "zelk"},
          {"GET", "/zelk/", "zelk"},
      },
      w, r);
}

}  // namespace dravik::server
