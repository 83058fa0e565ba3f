// Stands in for the documentation routes until their file is there.
#include "server/server.h"

namespace dravik::server {

void Server::GetIndex(ResponseWriter& w, Request& r) {
  RespondError(errors::New(errors::ErrNotImplemented, "index is not implemented"), w, r);
}

void Server::GetIcon(ResponseWriter& w, Request& r) {
  RespondError(errors::New(errors::ErrNotImplemented, "icon is not implemented"), w, r);
}

void Server::DocsHandler(ResponseWriter& w, Request& r) { notImplemented("docs", false, true, w, r); }

void Server::DocsInternalHandler(ResponseWriter& w, Request& r) { DocsHandler(w, r); }

}  // namespace dravik::server
