// The route tables of the dispatchers: every route a dispatcher takes, with the chain's label and
// flags, in the order the dispatcher tries them. A dispatcher runs its requests through its table
// and registers the table beside itself, so that suites and tools walk the routes the routers
// really serve, never a copy of them.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "server/http.h"

namespace dravik::server {

class Server;

struct Route {
  std::string_view Method;
  // An exact path, or a prefix ending in "*" that needs at least one more character.
  std::string_view Path;
  std::string_view Label;
  bool TimeLimit = true;
  bool Auth = true;
  // The route's handler; none while its resource is not available yet, which answers
  // "Development" (501) through the chain.
  void (*Handle)(Server&, ResponseWriter&, Request&) = nullptr;
};

// Whether the path is taken by the route's path pattern.
bool routePathMatches(std::string_view pattern, std::string_view path);

// Runs the first route of the table whose method and path match, through makeHandler; else the
// fallback (NotFoundHandler when none is given).
void dispatchRoutes(Server& s, std::span<const Route> routes, ResponseWriter& w, Request& r,
                    const Handler& fallback = nullptr);

// A dispatcher's table and the listeners whose routers reach it.
struct RouteTable {
  std::string_view Dispatcher;  // "AccountInternalHandler"
  // Reached through the public router, which the internal router falls back to; otherwise only
  // the internal listener reaches it.
  bool Public = true;
  std::span<const Route> Routes;
};

// Every registered table, in the order they registered.
std::vector<RouteTable> RouteTables();

// Registers a table when the program starts; one static object beside each dispatcher.
struct RegisterRoutes {
  explicit RegisterRoutes(RouteTable table);
};

}  // namespace dravik::server
