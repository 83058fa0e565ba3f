// The time-series proxy route: the operation table, node choice and the checks a request passes
// before one attempt forwards it (the attempt's hooks are in hooks.cpp).
#include "request/accessors.h"
#include "request/context_keys.h"
#include "server/proxy/context.h"
#include "server/proxy/paths.h"
#include "server/proxy/reverse.h"
#include "server/server.h"

namespace dravik::server {

using proxy::requestURLText;
using proxy::takeNode;

// Chooses a node for a proxied time-series request, checks the path and hands the request to a
// newly built reverse proxy. ProxyHandler runs once per attempt: the error hook set in
// getReverseProxy calls it again with the context of the failed attempt, so the stored node list
// carries over. The operation must be in the context before ProxyHandler starts.
errors::Result<std::string> Server::getOperation(std::string_view path) const {
  if (auto operation = proxy::OperationOf(path)) return *operation;
  return std::unexpected(errors::New(errors::ErrNotFound, "invalid proxy path"));
}

std::vector<std::string> Server::getServers(const request::Context& ctx, std::string_view operation) const {
  (void)operation;
  auto gateway = Lumbra();
  if (!gateway) return {};
  return gateway->ListActiveNodes(ctx);
}

void Server::ProxyHandler(ResponseWriter& w, Request& r) {
  auto operation = request::ContextOperation(r.Ctx);
  if (!operation) return RespondError(operation.error(), w, r);

  // Kept for the error hook, which restores the URL from it before a retry.
  r.Ctx = r.Ctx.WithValue(request::CtxKeyRequestURL, requestURLText(r));

  std::vector<std::string> nodes;
  // A retry goes on with the list the previous attempt stored; asking the gateway again would
  // start over from its full list.
  if (auto known = request::ContextServers(r.Ctx)) {
    nodes = *known;
  } else {
    nodes = getServers(r.Ctx, *operation);
    r.Ctx = r.Ctx.WithValue(request::CtxKeyServers, nodes);
  }
  if (nodes.empty())
    return RespondError(errors::New(errors::ErrProxy, "no servers available for proxy"), w, r);

  std::string target = takeNode(nodes);
  // ServeHTTP copies the context, so the target for the rewrite and the dialer must be stored
  // before that call.
  r.Ctx = r.Ctx.WithValue(request::CtxKeyTarget, target).WithValue(request::CtxKeyServers, nodes);

  if (auto st = proxy::CheckPath(*operation, r.Path, r.RawPath); !st) return RespondError(st.error(), w, r);
  if (r.Path.starts_with("/lumbra/graphite/"))
    if (auto st = proxy::CheckGraphiteQuery(r.RawQuery); !st) return RespondError(st.error(), w, r);

  getReverseProxy()->ServeHTTP(w, r);
}

}  // namespace dravik::server
