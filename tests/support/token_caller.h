// The request context of a caller as the authentication stage leaves it: a JWT of the claims,
// signed with the key the suite has set.
#pragma once

#include <gtest/gtest.h>

#include "request/context_keys.h"
#include "request/jwt.h"

namespace dravik::testsupport {

inline request::Context TokenCaller(request::TokenClaims claims) {
  auto token = request::CreateToken(request::Context(), &claims);
  EXPECT_TRUE(token.has_value()) << token.error().Text();
  return request::Context().WithValue(request::CtxKeyJWT, token.value_or(""));
}

}  // namespace dravik::testsupport
