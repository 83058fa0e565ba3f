// The metric cluster routes. Until the resource's package lands, each route runs through the
// chain and answers "Development" (501); paths and methods that no route takes are answered 404.
#include "server/routes/metric_cluster.h"
#include "server/routes/pending_routes.h"
#include "server/server.h"

namespace dravik::server {

MetricClusterServiceFactory getMetricClusterService = detail::pendingService<MetricClusterService>();

void Server::MetricClusterHandler(ResponseWriter& w, Request& r) {
  detail::dispatchPending(
      *this,
      {
          {"GET", "/metric_cluster", "metric_cluster"},
          {"GET", "/metric_cluster/", "metric_cluster"},
          {"POST", "/metric_cluster", "metric_cluster"},
          {"POST", "/metric_cluster/", "metric_cluster"},
          {"GET", "/metric_cluster/*", "metric_cluster"},
          {"PUT", "/metric_cluster/*", "metric_cluster"},
          {"DELETE", "/metric_cluster/*", "metric_cluster"},
      },
      w, r);
}

}  // namespace dravik::server
