// The jwt freshdesk routes. Until the resource's package lands, each route runs through the
// chain and answers "Development" (501); paths and methods that no route takes are answered 404.
#include "server/detail/pending_routes.h"
#include "server/server.h"

namespace dravik::server {

void Server::JWTLoginFreshdeskHandler(ResponseWriter& w, Request& r) {
  detail::dispatchPending(
      *this,
      {
          {"GET", "/jwt/freshdesk/login", "jwt_freshdesk_login", true, false},
          {"GET", "/jwt/freshdesk/login/", "jwt_freshdesk_login", true, false},
      },
      w, r);
}

void Server::JWTAuthFreshdeskHandler(ResponseWriter& w, Request& r) {
  detail::dispatchPending(
      *this,
      {
          {"GET", "/jwt/freshdesk/auth", "jwt_freshdesk_auth"},
          {"GET", "/jwt/freshdesk/auth/", "jwt_freshdesk_auth"},
      },
      w, r);
}

}  // namespace dravik::server
