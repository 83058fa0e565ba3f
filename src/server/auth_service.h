// The authentication service and the help-desk sign-on service as the server's interfaces see
// them: thin wrappers that forward to their packages' services.
#pragma once

#include <memory>

#include "server/services.h"

namespace dravik::auth {
class Service;
}
namespace dravik::jwt::freshdesk {
class Service;
}

namespace dravik::server {

// None for none: a server without an SQL handle has no authentication service.
std::shared_ptr<AuthService> WrapAuthService(std::shared_ptr<auth::Service> service);

// A service that is none answers not ready.
std::shared_ptr<JWTFreshdeskService> WrapJWTFreshdeskService(std::shared_ptr<jwt::freshdesk::Service> service);

}  // namespace dravik::server
