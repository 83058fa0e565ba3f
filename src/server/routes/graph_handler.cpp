// The graph routes. Until the resource's package lands, each route runs through the
// chain and answers "Development" (501); paths and methods that no route takes are answered 404.
#include "server/routes/graph.h"
#include "server/routes/pending_routes.h"
#include "server/server.h"

namespace dravik::server {

GraphServiceFactory getGraphService = detail::pendingService<GraphService>();

void Server::GraphHandler(ResponseWriter& w, Request& r) {
  detail::dispatchPending(
      *this,
      {
          {"GET", "/graph", "graph"},
          {"GET", "/graph/", "graph"},
          {"POST", "/graph", "graph"},
          {"POST", "/graph/", "graph"},
          {"GET", "/graph/*", "graph"},
          {"PUT", "/graph/*", "graph"},
          {"DELETE", "/graph/*", "graph"},
      },
      w, r);
}

}  // namespace dravik::server
