// The annotation routes. Until the resource's package lands, each route runs through the
// chain and answers "Development" (501); paths and methods that no route takes are answered 404.
#include "server/routes/annotation.h"
#include "server/routes/pending_routes.h"
#include "server/server.h"

namespace dravik::server {

AnnotationServiceFactory getAnnotationService = detail::pendingService<AnnotationService>();

void Server::AnnotationHandler(ResponseWriter& w, Request& r) {
  detail::dispatchPending(
      *this,
      {
          {"GET", "/annotation", "annotation"},
          {"GET", "/annotation/", "annotation"},
          {"POST", "/annotation", "annotation"},
          {"POST", "/annotation/", "annotation"},
          {"GET", "/annotation/*", "annotation"},
          {"PUT", "/annotation/*", "annotation"},
          {"DELETE", "/annotation/*", "annotation"},
      },
      w, r);
}

}  // namespace dravik::server
