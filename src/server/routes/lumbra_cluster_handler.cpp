// The lumbra cluster routes. Until the resource's package lands, each route runs through the
// chain and answers "Development" (501); paths and methods that no route takes are answered 404.
#include "server/routes/lumbra_cluster.h"
#include "server/routes/pending_routes.h"
#include "server/server.h"

namespace dravik::server {

LumbraClusterServiceFactory getLumbraClusterService = detail::pendingService<LumbraClusterService>();

void Server::LumbraClusterHandler(ResponseWriter& w, Request& r) {
  detail::dispatchPending(
      *this,
      {
          {"GET", "/lumbra_cluster", "lumbra_cluster"},
          {"GET", "/lumbra_cluster/", "lumbra_cluster"},
          {"GET", "/lumbra_cluster/account/*", "lumbra_cluster"},
          {"POST", "/lumbra_cluster/sync", "lumbra_cluster_sync"},
          {"POST", "/lumbra_cluster/sync/", "lumbra_cluster_sync"},
          {"POST", "/lumbra_cluster", "lumbra_cluster"},
          {"POST", "/lumbra_cluster/", "lumbra_cluster"},
          {"GET", "/lumbra_cluster/*", "lumbra_cluster"},
          {"PUT", "/lumbra_cluster/*", "lumbra_cluster"},
          {"DELETE", "/lumbra_cluster/*", "lumbra_cluster"},
      },
      w, r);
}

}  // namespace dravik::server
