// The path target links the frame's path and request helpers without the frame itself. The one
// frame member they name, the error answer of writeJSONAnswer, is never reached from the target.
#include <cstdlib>

#include "server/server.h"

void dravik::server::Server::RespondError(const ErrorValue&, ResponseWriter&, Request&) { std::abort(); }
