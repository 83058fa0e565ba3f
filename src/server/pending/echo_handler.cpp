// Stands in for the echo route until its file is there.
#include "server/server.h"

namespace dravik::server {

void Server::EchoHandler(ResponseWriter& w, Request& r) { notImplemented("echo", true, true, w, r); }

}  // namespace dravik::server
