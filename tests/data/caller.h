// The request context of a caller as the authentication stage leaves it: a signed JWT naming the
// account and the permission bits.
#pragma once

#include <gtest/gtest.h>

#include "config/keys_auth.h"
#include "config/store.h"
#include "request/accessors.h"
#include "request/jwt.h"

namespace dravik::data::testing {

// The signing settings the callers' JWTs are made and read with; call after resetting the store.
inline void UseSigningKey() {
  config::Set(config::keys::TokenSigningMethod, "HS512");
  config::Set(config::keys::TokenHMACKey, "data-test-key");
}

inline request::Context CallerOf(std::int32_t account, request::Permissions perm) {
  request::TokenClaims claims{.AccountID = account, .UserID = 44, .Perm = perm};
  auto token = request::CreateToken(request::Context(), &claims);
  EXPECT_TRUE(token) << token.error().Text();
  return request::Context().WithValue(request::CtxKeyJWT, token.value_or(""));
}

}  // namespace dravik::data::testing
