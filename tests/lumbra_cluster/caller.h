// Callers of the database-cluster suites: a request context whose JWT carries an account and
// permission bits, signed with a key the suite sets.
#pragma once

#include <chrono>

#include <gtest/gtest.h>

#include "config/keys_auth.h"
#include "config/store.h"
#include "request/context_keys.h"
#include "request/jwt.h"
#include "support/token_caller.h"

namespace dravik::lumbra_cluster::testing_lc {

inline void UseTestSigningKey() {
  config::Set(config::keys::TokenSigningMethod, "HS512");
  config::Set(config::keys::TokenHMACKey, "lumbra-cluster-test-hmac-key");
}

inline request::Context Caller(std::int32_t account, request::Permissions perm = request::PermSuper) {
  return testsupport::TokenCaller({.AccountID = account, .UserID = account, .Perm = perm});
}

// The context with a deadline, for a call that can wait for a peer: it bounds only a fault, far
// above what the call takes on a busy machine (each request to an agent has its own 10 s limit).
inline request::Context Bounded(const request::Context& ctx) { return ctx.WithTimeout(std::chrono::seconds(60)).first; }

}  // namespace dravik::lumbra_cluster::testing_lc
