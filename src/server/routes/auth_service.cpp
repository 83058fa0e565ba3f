// The authentication stage's service: a thin wrapper that forwards to the authentication package.
#include <memory>
#include <utility>

#include "auth/service.h"
#include "logger/log.h"
#include "server/routes/auth.h"
#include "server/server.h"

namespace dravik::server {

namespace {

// Lets the server's routes use the authentication package through their own AuthService interface,
// so that a route depends on that interface alone. getAuthService builds an auth::Service from the
// server's log, SQL handle and cache and wraps it in an adapter. Each override then passes its
// arguments on unchanged and returns the service's result or error as it came, so the adapter adds
// no checks of its own.
class AuthServiceAdapter final : public AuthService {
 public:
  explicit AuthServiceAdapter(std::shared_ptr<auth::Service> svc) : svc_(std::move(svc)) {}

  errors::Result<auth::Authentication> AuthCookie(const request::Context& ctx, std::string_view cookie,
                                                  std::int32_t accountID) override {
    return svc_->AuthCookie(ctx, cookie, accountID);
  }
  errors::Result<auth::Authentication> AuthPassword(const request::Context& ctx, std::string_view user,
                                                    std::string_view password) override {
    return svc_->AuthPassword(ctx, user, password);
  }
  errors::Result<auth::Authentication> AuthToken(const request::Context& ctx, std::string_view appName,
                                                 std::string_view token) override {
    return svc_->AuthToken(ctx, appName, token);
  }
  errors::Result<auth::Authentication> CheckShareID(const request::Context& ctx, std::string_view shareID) override {
    return svc_->CheckShareID(ctx, shareID);
  }
  errors::Status SyncAuthTokens(const request::Context& ctx) override { return svc_->SyncAuthTokens(ctx); }

 private:
  std::shared_ptr<auth::Service> svc_;
};

}  // namespace

// None for none: a server without an SQL handle has no authentication service.
AuthServiceFactory getAuthService = [](Server& s) -> std::shared_ptr<AuthService> {
  auto service = auth::NewService(s.Log(), s.SQL(), s.Cache());
  // Has to come before the wrapping: an adapter around a null service would itself be non-null and
  // would dereference null on its first call.
  if (!service) return nullptr;
  return std::make_shared<AuthServiceAdapter>(std::move(service));
};

}  // namespace dravik::server
