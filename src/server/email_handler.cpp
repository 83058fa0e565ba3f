// The email routes. Until the resource's package lands, each route runs through the
// chain and answers "Development" (501); paths and methods that no route takes are answered 404.
#include "server/detail/pending_routes.h"
#include "server/server.h"

namespace dravik::server {

void Server::EmailHandler(ResponseWriter& w, Request& r) {
  detail::dispatchPending(
      *this,
      {
          {"POST", "/email/*", "email"},
      },
      w, r);
}

}  // namespace dravik::server
