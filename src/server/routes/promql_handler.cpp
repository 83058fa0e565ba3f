// The promql routes. Until the resource's package lands, each route runs through the
// chain and answers "Development" (501); paths and methods that no route takes are answered 404.
#include "server/routes/pending_routes.h"
#include "server/server.h"

namespace dravik::server {

void Server::PromQLHandler(ResponseWriter& w, Request& r) {
  detail::dispatchPending(
      *this,
      {
          {"GET", "/promql/query", "promql"},
          {"POST", "/promql/query", "promql"},
          {"GET", "/promql/query_range", "promql"},
          {"POST", "/promql/query_range", "promql"},
          {"GET", "/promql/series", "promql"},
          {"POST", "/promql/series", "promql"},
          {"GET", "/promql/metadata", "promql"},
          {"POST", "/promql/metadata", "promql"},
          {"GET", "/promql/labels", "promql"},
          {"POST", "/promql/labels", "promql"},
          {"GET", "/promql/status/buildinfo", "promql"},
          {"GET", "/promql/label/*", "promql"},
          {"POST", "/promql/label/*", "promql"},
          {"GET", "/promql/api/v1/query", "promql"},
          {"POST", "/promql/api/v1/query", "promql"},
          {"GET", "/promql/api/v1/query_range", "promql"},
          {"POST", "/promql/api/v1/query_range", "promql"},
          {"GET", "/promql/api/v1/series", "promql"},
          {"POST", "/promql/api/v1/series", "promql"},
          {"GET", "/promql/api/v1/metadata", "promql"},
          {"POST", "/promql/api/v1/metadata", "promql"},
          {"GET", "/promql/api/v1/labels", "promql"},
          {"POST", "/promql/api/v1/labels", "promql"},
          {"GET", "/promql/api/v1/status/buildinfo", "promql"},
          {"GET", "/promql/api/v1/label/*", "promql"},
          {"POST", "/promql/api/v1/label/*", "promql"},
      },
      w, r);
}

}  // namespace dravik::server
