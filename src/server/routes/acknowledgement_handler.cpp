// The acknowledgement routes. Until the resource's package lands, each route runs through the
// chain and answers "Development" (501); paths and methods that no route takes are answered 404.
#include "server/routes/acknowledgement.h"
#include "server/routes/pending_routes.h"
#include "server/server.h"

namespace dravik::server {

AcknowledgementServiceFactory getAcknowledgementService = detail::pendingService<AcknowledgementService>();

void Server::AcknowledgementHandler(ResponseWriter& w, Request& r) {
  detail::dispatchPending(
      *this,
      {
          {"GET", "/acknowledgement", "acknowledgement"},
          {"GET", "/acknowledgement/", "acknowledgement"},
          {"POST", "/acknowledgement", "acknowledgement"},
          {"POST", "/acknowledgement/", "acknowledgement"},
          {"GET", "/acknowledgement/*", "acknowledgement"},
          {"PUT", "/acknowledgement/*", "acknowledgement"},
      },
      w, r);
}

}  // namespace dravik::server
