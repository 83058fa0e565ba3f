// The time-series proxy route. Forwarding to the Lumbra nodes comes with the proxy; until then no
// path names a proxied operation, so the chain answers "invalid proxy path" before this handler.
#include "server/server.h"

namespace dravik::server {

errors::Result<std::string> Server::getOperation(std::string_view path) const {
  (void)path;
  return std::unexpected(errors::New(errors::ErrNotFound, "invalid proxy path"));
}

void Server::ProxyHandler(ResponseWriter& w, Request& r) {
  RespondError(errors::New(errors::ErrNotImplemented, "proxy is not implemented"), w, r);
}

}  // namespace dravik::server
