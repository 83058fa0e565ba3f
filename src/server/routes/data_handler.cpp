// The data routes. Until the resource's package lands, each route runs through the
// chain and answers "Development" (501); paths and methods that no route takes are answered 404.
#include "server/routes/data.h"
#include "server/routes/pending_routes.h"
#include "server/server.h"

namespace dravik::server {

DataServiceFactory getDataService = detail::pendingService<DataService>();

void Server::DataHandler(ResponseWriter& w, Request& r) {
  detail::dispatchPending(
      *this,
      {
          {"POST", "/data/fetch", "fetch"},
          {"POST", "/data/fetch/", "fetch"},
          {"GET", "/data/*", "data"},
      },
      w, r);
}

}  // namespace dravik::server
