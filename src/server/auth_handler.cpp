// The token-cache reload route of the internal listener. It comes with the authentication
// service; until then it answers "Development" (501).
#include "server/server.h"

namespace dravik::server {

void Server::PostSyncAuthTokens(ResponseWriter& w, Request& r) {
  RespondError(errors::New(errors::ErrNotImplemented, "auth is not implemented"), w, r);
}

}  // namespace dravik::server
