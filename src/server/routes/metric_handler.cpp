// The metric routes. Until the resource's package lands, each route runs through the
// chain and answers "Development" (501); paths and methods that no route takes are answered 404.
#include "server/routes/metric.h"
#include "server/routes/pending_routes.h"
#include "server/server.h"

namespace dravik::server {

MetricServiceFactory getMetricService = detail::pendingService<MetricService>();

void Server::MetricHandler(ResponseWriter& w, Request& r) {
  detail::dispatchPending(
      *this,
      {
          {"GET", "/metric", "metric"},
          {"GET", "/metric/", "metric"},
          {"GET", "/v3/metrics/api", "metric"},
          {"GET", "/v3/metrics/api/", "metric"},
          {"GET", "/v3/metrics", "search"},
          {"GET", "/v3/metrics/", "search"},
          {"POST", "/metric/search", "search"},
          {"POST", "/v3/metrics/api/search", "search"},
          {"GET", "/metric/*", "metric"},
          {"PUT", "/metric/*", "metric"},
          {"GET", "/v3/metrics/api/*", "metric"},
          {"PUT", "/v3/metrics/api/*", "metric"},
      },
      w, r);
}

}  // namespace dravik::server
