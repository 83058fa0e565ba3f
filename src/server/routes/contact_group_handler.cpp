// The contact group routes. Until the resource's package lands, each route runs through the
// chain and answers "Development" (501); paths and methods that no route takes are answered 404.
#include "server/routes/contact_group.h"
#include "server/routes/pending_routes.h"
#include "server/server.h"

namespace dravik::server {

ContactGroupServiceFactory getContactGroupService = detail::pendingService<ContactGroupService>();

void Server::ContactGroupHandler(ResponseWriter& w, Request& r) {
  detail::dispatchPending(
      *this,
      {
          {"GET", "/contact_group", "contact_group"},
          {"GET", "/contact_group/", "contact_group"},
          {"POST", "/contact_group", "contact_group"},
          {"POST", "/contact_group/", "contact_group"},
          {"GET", "/contact_group/*", "contact_group"},
          {"PUT", "/contact_group/*", "contact_group"},
          {"DELETE", "/contact_group/*", "contact_group"},
      },
      w, r);
}

}  // namespace dravik::server
