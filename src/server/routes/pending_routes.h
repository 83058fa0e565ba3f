// The route tables of resources whose packages have not landed yet: each route runs through the
// chain with its label and flags and answers "Development" (501), and whatever no route takes is
// answered 404 as the finished dispatcher will answer it. Their services are placeholders too.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "server/server.h"

namespace dravik::server::detail {

struct PendingRoute {
  std::string_view Method;
  // An exact path, or a prefix ending in "*" that needs at least one more character.
  std::string_view Path;
  std::string_view Label;
  bool TimeLimit = true;
  bool Auth = true;
};

inline bool pendingPathMatches(std::string_view pattern, std::string_view path) {
  if (pattern.ends_with('*')) {
    pattern.remove_suffix(1);
    return path.size() > pattern.size() && path.starts_with(pattern);
  }
  return path == pattern;
}

// Runs the first route whose method and path match; else the fallback (NotFoundHandler when none
// is given).
inline void dispatchPending(Server& s, std::initializer_list<PendingRoute> routes, ResponseWriter& w, Request& r,
                            const std::function<void(ResponseWriter&, Request&)>& fallback = nullptr) {
  for (const auto& route : routes) {
    if (route.Method != r.Method || !pendingPathMatches(route.Path, r.Path)) continue;
    return s.notImplemented(std::string(route.Label), route.Auth, route.TimeLimit, w, r);
  }
  if (fallback) return fallback(w, r);
  s.NotFoundHandler(w, r);
}

// A factory of a service whose package has not landed yet: it gives an object of the operation-less
// interface.
template <class Interface>
std::function<std::shared_ptr<Interface>(Server&)> pendingService() {
  class PendingService final : public Interface {};
  return [](Server&) -> std::shared_ptr<Interface> { return std::make_shared<PendingService>(); };
}

}  // namespace dravik::server::detail
