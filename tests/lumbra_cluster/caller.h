// Callers of the database-cluster suites: a request context whose JWT carries an account and
// permission bits, signed with a key the suite sets.
#pragma once

#include <gtest/gtest.h>

#include "config/keys_auth.h"
#include "config/store.h"
#include "request/context_keys.h"
#include "request/jwt.h"

namespace dravik::lumbra_cluster::testing_lc {

inline void UseTestSigningKey() {
  config::Set(config::keys::TokenSigningMethod, "HS512");
  config::Set(config::keys::TokenHMACKey, "lumbra-cluster-test-hmac-key");
}

inline request::Context Caller(std::int32_t account, request::Permissions perm = request::PermSuper) {
  request::TokenClaims claims{.AccountID = account, .UserID = account, .Perm = perm};
  auto token = request::CreateToken(request::Context(), &claims);
  EXPECT_TRUE(token.has_value()) << token.error().Text();
  return request::Context().WithValue(request::CtxKeyJWT, token.value_or(""));
}

}  // namespace dravik::lumbra_cluster::testing_lc
