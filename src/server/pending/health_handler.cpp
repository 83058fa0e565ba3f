// Stands in for the health and statistics routes until their file is there.
#include "server/server.h"

namespace dravik::server {

void Server::HealthHandler(ResponseWriter& w, Request& r) { notImplemented("health", false, true, w, r); }

}  // namespace dravik::server
