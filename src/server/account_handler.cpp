// The account routes. Until the resource's package lands, each route runs through the
// chain and answers "Development" (501); paths and methods that no route takes are answered 404.
#include "server/detail/pending_routes.h"
#include "server/server.h"

namespace dravik::server {

void Server::AccountHandler(ResponseWriter& w, Request& r) {
  detail::dispatchPending(
      *this,
      {
          {"GET", "/account/sample_rate", "account"},
          {"GET", "/account/sample_rate/", "account"},
          {"GET", "/account", "account"},
          {"GET", "/account/", "account"},
          {"GET", "/account/*", "account"},
          {"PUT", "/account/*", "account"},
      },
      w, r);
}

void Server::AccountInternalHandler(ResponseWriter& w, Request& r) {
  detail::dispatchPending(
      *this,
      {
          {"POST", "/account", "account"},
          {"POST", "/account/", "account"},
          {"PUT", "/account/*", "account"},
          {"DELETE", "/account/*", "account"},
      },
      w, r, [this](ResponseWriter& w2, Request& r2) { AccountHandler(w2, r2); });
}

}  // namespace dravik::server
