// The request JWT: the token that carries an authenticated caller's account, user, API token and
// permission bits to every layer below the HTTP frame. Signed with HS512 by default or RS512; the
// method, keys, lifetime and issuer come from the token settings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "errors/errors.h"
#include "json/json.h"
#include "request/context.h"
#include "request/context_keys.h"

namespace dravik::request {

// The token's payload. Zero and empty fields are left out of the JSON, except "perm".
struct TokenClaims {
  std::string Audience{};       // "aud"
  std::int64_t ExpiresAt = 0;   // "exp", Unix seconds
  std::string ID{};             // "jti"
  std::int64_t IssuedAt = 0;    // "iat", Unix seconds
  std::string Issuer{};         // "iss"
  std::int64_t NotBefore = 0;   // "nbf", Unix seconds
  std::string Subject{};        // "sub"
  std::int32_t AccountID = 0;   // "aid"
  std::int32_t UserID = 0;      // "uid"
  std::int32_t TokenID = 0;     // "tid"
  Permissions Perm = 0;         // "perm"

  json::Value ToJSON() const;
};

// Signs the claims with the configured method and key. Sets the claims' expiry (now plus the
// configured lifetime), issue time and issuer before signing. Absent claims are refused.
errors::Result<std::string> CreateToken(const Context& ctx, TokenClaims* claims);

// Checks the token with the key of its own algorithm family (HMAC or RSA), which must be
// configured, and its time claims. Gives the claims object, numbers as floating values. Under a
// context made by WithTokenChecks, a token text whose signature passed once is not checked again;
// its time claims are.
errors::Result<json::Value> ValidateToken(const Context& ctx, std::string_view token);

// The context with a record of the tokens whose signature passed, shared by every context made
// from it: the HTTP frame gives one to each request, whose accessors validate the request JWT on
// every read.
Context WithTokenChecks(const Context& ctx);

// Loads the configured key files into the key settings, as values set by the program.
errors::Status ReadKeyFiles();

}  // namespace dravik::request
