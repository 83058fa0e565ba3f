// The check move routes. Until the resource's package lands, each route runs through the
// chain and answers "Development" (501); paths and methods that no route takes are answered 404.
#include "server/routes/pending_routes.h"
#include "server/server.h"

namespace dravik::server {

void Server::CheckMoveHandler(ResponseWriter& w, Request& r) {
  detail::dispatchPending(
      *this,
      {
          {"GET", "/check_move", "check_move"},
          {"GET", "/check_move/", "check_move"},
          {"POST", "/check_move", "check_move"},
          {"POST", "/check_move/", "check_move"},
          {"GET", "/check_move/*", "check_move"},
          {"PUT", "/check_move/*", "check_move"},
          {"DELETE", "/check_move/*", "check_move"},
      },
      w, r);
}

}  // namespace dravik::server
