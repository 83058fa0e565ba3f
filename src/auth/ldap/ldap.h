// Sessions of LDAP sign-in: the web front end signs the user in against the directory and keeps
// the session in the memory cache; the browser's cookie names that session. This package only
// reads the session entry and turns it into the user's authentication data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "auth/db/store.h"
#include "errors/errors.h"
#include "request/context.h"

namespace dravik::cache {
class MemcacheClient;
}

namespace dravik::auth::ldap {

// The store as the LDAP check reads it.
using AuthDB = db::UserAuthStore;

struct Credentials {
  std::string Provider = "ldap";
  std::string Username;
  std::string Token;
};

// Reads "ldap=<user name>:<session token>", percent-decoded as a query component first; only the
// first colon separates, so the token may hold colons. Failures are "InvalidValue".
errors::Result<Credentials> ParseLDAPCookie(std::string_view cookie);

// The session's user in the account, or the refusal. The session entry is
// "<uid>:<user name>:<unused>:<expiry>:<remote address>[:...]"; it expires after its expiry
// second, and, with "qorvanta/service/api/ldap/use_remote_ip" on, holds only for the address and
// user name it was made for.
errors::Result<db::AuthData> CheckLDAPCookie(const request::Context& ctx, cache::MemcacheClient* cache, AuthDB* db,
                                             std::string_view cookie, std::int32_t accountID);
// The same at the given Unix second.
errors::Result<db::AuthData> CheckLDAPCookieAt(const request::Context& ctx, cache::MemcacheClient* cache, AuthDB* db,
                                               std::string_view cookie, std::int32_t accountID, std::int64_t now);

}  // namespace dravik::auth::ldap
