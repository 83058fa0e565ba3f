/*
 * Walks a dispatcher's table in order and sends the request through the first row whose method and
 * path both fit, building the handler chain anew per request, while the tables themselves gather
 * in one process-wide list as static registrars are constructed.
 */
#include "server/route_table.h"

#include <string>

#include "server/server.h"

namespace dravik::server {

namespace {

// Filled while the program starts, before any request, and only read afterwards.
std::vector<RouteTable>& registered() {
  // Built on first use, so registrars in other source files can push into it whatever order static
  // objects are initialised in.
  static std::vector<RouteTable> tables;
  return tables;
}

}  // namespace

bool routePathMatches(std::string_view pattern, std::string_view path) {
  if (pattern.ends_with('*')) {
    pattern.remove_suffix(1);
    return path.size() > pattern.size() && path.starts_with(pattern);
  }
  return path == pattern;
}

void dispatchRoutes(Server& s, std::span<const Route> routes, ResponseWriter& w, Request& r, const Handler& fallback) {
  for (const auto& route : routes) {
    if (route.Method != r.Method || !routePathMatches(route.Path, r.Path)) continue;
    if (route.Handle == nullptr) return s.notImplemented(std::string(route.Label), route.Auth, route.TimeLimit, w, r);
    auto* handle = route.Handle;
    return s.makeHandler(std::string(route.Label), r.Method, route.Auth, route.TimeLimit,
                         [&s, handle](ResponseWriter& w2, Request& r2) { handle(s, w2, r2); })(w, r);
  }
  if (fallback) return fallback(w, r);
  s.NotFoundHandler(w, r);
}

std::vector<RouteTable> RouteTables() { return registered(); }

RegisterRoutes::RegisterRoutes(RouteTable table) { registered().push_back(table); }

}  // namespace dravik::server
