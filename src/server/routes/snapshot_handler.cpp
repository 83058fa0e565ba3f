// The snapshot routes. Until the resource's package lands, each route runs through the
// chain and answers "Development" (501); paths and methods that no route takes are answered 404.
#include "server/routes/snapshot.h"
#include "server/routes/pending_routes.h"
#include "server/server.h"

namespace dravik::server {

SnapshotServiceFactory getSnapshotService = detail::pendingService<SnapshotService>();

void Server::SnapshotHandler(ResponseWriter& w, Request& r) {
  detail::dispatchPending(
      *this,
      {
          {"GET", "/snapshot", "snapshot"},
          {"GET", "/snapshot/*", "snapshot"},
      },
      w, r);
}

}  // namespace dravik::server
