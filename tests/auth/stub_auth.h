// An authentication service for the frame's suites that accepts one API token and answers with a
// JWT of the claims it was given.
#pragma once

#include "auth/authentication.h"
#include "request/jwt.h"
#include "server/routes/auth.h"

namespace dravik::auth::testing {

// Takes the place of the real service so that the frame can be tested without databases. Only
// AuthToken() can succeed, for an exact match of the one token; cookies, passwords and share ids
// are refused with fixed errors.
class StubAuthService final : public server::AuthService {
 public:
  StubAuthService(std::string token, request::TokenClaims claims) : token_(std::move(token)), claims_(claims) {}

  errors::Result<Authentication> AuthCookie(const request::Context&, std::string_view, std::int32_t) override {
    return std::unexpected(errors::New(errors::ErrForbidden, "invalid authentication cookie"));
  }
  errors::Result<Authentication> AuthPassword(const request::Context&, std::string_view, std::string_view) override {
    return std::unexpected(errors::New(errors::ErrNotImplemented, "username authentication has not been implemented"));
  }
  errors::Result<Authentication> AuthToken(const request::Context& ctx, std::string_view, std::string_view token) override {
    if (token != token_) return std::unexpected(errors::New(errors::ErrUnauthorized, "invalid authentication token"));
    // CreateToken() takes the claims by pointer, so each call works on a copy and claims_ stays as
    // it was given. The identity returned beside the JWT is read from claims_ and agrees with it.
    request::TokenClaims claims = claims_;
    auto jwt = request::CreateToken(ctx, &claims);
    if (!jwt) return std::unexpected(jwt.error());
    return Authentication{*jwt, claims_.AccountID, claims_.UserID, claims_.TokenID};
  }
  errors::Result<Authentication> CheckShareID(const request::Context&, std::string_view) override {
    return std::unexpected(errors::New(errors::ErrForbidden, "invalid share id"));
  }
  // Reports success without loading anything, since there is no store behind it.
  errors::Status SyncAuthTokens(const request::Context&) override { return {}; }

 private:
  std::string token_;
  request::TokenClaims claims_;
};

}  // namespace dravik::auth::testing
