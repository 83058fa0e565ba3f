// The authentication stage's view of its service, built for every authenticated request, and the
// factory that builds it; tests put another function in the factory's place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "auth/authentication.h"
#include "errors/errors.h"
#include "request/context.h"

namespace dravik::server {

class Server;

class AuthService {
 public:
  virtual ~AuthService() = default;
  virtual errors::Result<auth::Authentication> AuthCookie(const request::Context& ctx, std::string_view cookie,
                                                          std::int32_t accountID) = 0;
  virtual errors::Result<auth::Authentication> AuthPassword(const request::Context& ctx, std::string_view user,
                                                            std::string_view password) = 0;
  virtual errors::Result<auth::Authentication> AuthToken(const request::Context& ctx, std::string_view appName,
                                                         std::string_view token) = 0;
  virtual errors::Result<auth::Authentication> CheckShareID(const request::Context& ctx, std::string_view shareID) = 0;
  virtual errors::Status SyncAuthTokens(const request::Context& ctx) = 0;
};
using AuthServiceFactory = std::function<std::shared_ptr<AuthService>(Server&)>;
extern AuthServiceFactory getAuthService;

}  // namespace dravik::server
