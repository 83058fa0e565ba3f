// The email routes. Until the resource's package lands, each route runs through the
// chain and answers "Development" (501); paths and methods that no route takes are answered 404.
#include "server/routes/email.h"
#include "server/routes/pending_routes.h"
#include "server/server.h"

namespace dravik::server {

EmailServiceFactory getEmailService = detail::pendingService<EmailService>();

void Server::EmailHandler(ResponseWriter& w, Request& r) {
  detail::dispatchPending(
      *this,
      {
          {"POST", "/email/*", "email"},
      },
      w, r);
}

}  // namespace dravik::server
