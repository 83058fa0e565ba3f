// Sessions of SAML sign-in: the web front end keeps either the user id or the identity
// provider's SAML Response under the session token in the memory cache; the browser's cookie
// names that session. This package reads those entries and turns them into the user's
// authentication data.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/db/store.h"
#include "errors/errors.h"
#include "request/context.h"

namespace dravik::cache {
class MemcacheClient;
}

namespace dravik::auth::saml {

// The store as the SAML check reads it.
using AuthDB = db::UserAuthStore;

struct Credentials {
  std::string Provider = "saml";
  std::string Username;
  std::string Token;
};

// Reads "saml=saml:<user name>:<session token>[:...]", percent-decoded as a query component
// first. Failures are "InvalidValue".
errors::Result<Credentials> ParseSAMLCookie(std::string_view cookie);

// The session's user in the account: by the user id of the session entry when there is one, else
// by the subject of the stored SAML Response as an external login of type "saml".
errors::Result<db::AuthData> CheckSAMLCookie(const request::Context& ctx, cache::MemcacheClient* cache, AuthDB* db,
                                             std::string_view cookie, std::int32_t accountID);

using TimePoint = std::chrono::system_clock::time_point;

// The subject's name id of a stored SAML Response (base64 of the XML), when its status is success
// and now lies in its assertion's validity window. No signature, issuer or audience is examined:
// the front end stored the response after its own checks.
errors::Result<std::string> validateAuthResponse(std::string_view value);
errors::Result<std::string> validateAuthResponseAt(std::string_view value, TimePoint now);

}  // namespace dravik::auth::saml
