/*
 * Puts the authentication and help-desk sign-on services behind the server's own interfaces, so
 * auth_service.h needs only forward declarations of them. Both adapters share ownership of the
 * service they wrap and hand arguments and results through unchanged. They differ on a missing
 * service: WrapAuthService returns a null pointer, while WrapJWTFreshdeskService returns a working
 * object that tests its pointer in each call.
 */
#include "server/auth_service.h"

#include "auth/service.h"
#include "server/jwt_freshdesk_service.h"

namespace dravik::server {

namespace {

// Dereferences svc_ without a test, which holds because WrapAuthService, the one place that builds
// it, turns a null service away first.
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

class FreshdeskAdapter final : public JWTFreshdeskService {
 public:
  explicit FreshdeskAdapter(std::shared_ptr<jwt::freshdesk::Service> svc) : svc_(std::move(svc)) {}

  // A URL has no error channel here, so a missing service shows as an empty string.
  std::string JWTAuthURL() override { return svc_ ? svc_->JWTAuthURL() : std::string(); }
  std::string JWTLoginURL() override { return svc_ ? svc_->JWTLoginURL() : std::string(); }
  errors::Result<std::string> JWTRedirectURL(const request::Context& ctx, std::string_view state,
                                             std::string_view nonce, const FreshdeskUser& user) override {
    // Unlike the two URL getters, this one can report the missing service as an error.
    if (!svc_) return std::unexpected(errors::New(errors::ErrServer, "jwt service is not available"));
    return svc_->JWTRedirectURL(ctx, state, nonce, user);
  }
  bool Ready() override { return svc_ && svc_->Ready(); }

 private:
  std::shared_ptr<jwt::freshdesk::Service> svc_;
};

}  // namespace

std::shared_ptr<AuthService> WrapAuthService(std::shared_ptr<auth::Service> service) {
  // The caller must test the returned pointer before using it.
  if (!service) return nullptr;
  return std::make_shared<AuthServiceAdapter>(std::move(service));
}

std::shared_ptr<JWTFreshdeskService> WrapJWTFreshdeskService(std::shared_ptr<jwt::freshdesk::Service> service) {
  // A null service is moved in as it is; the returned pointer itself is not null.
  return std::make_shared<FreshdeskAdapter>(std::move(service));
}

}  // namespace dravik::server
