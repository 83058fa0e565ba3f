/*
 * Checks an LDAP session cookie and answers with the user's authentication data. The cookie yields
 * a token, the token finds the cached session entry, and the entry's user id is looked up in the
 * store. The cheaper tests come first, so the database is read only for a session that has passed
 * them. Apart from an unreadable cookie, which is an invalid value, refusals are reported as
 * unauthorized.
 */
#include "auth/ldap/ldap.h"
#include "toolkit/split.h"

#include <chrono>
#include <vector>

#include "cache/cache.h"
#include "cache/keys.h"
#include "config/keys_auth.h"
#include "request/accessors.h"
#include "toolkit/parse_number.h"
#include "toolkit/url_query.h"

namespace dravik::auth::ldap {

errors::Result<Credentials> ParseLDAPCookie(std::string_view cookie) {
  auto decoded = toolkit::QueryUnescape(cookie);
  if (!decoded)
    return std::unexpected(errors::WrapForeign({decoded.error().message, {}}, errors::ErrInvalidValue,
                                               "unable to unescape LDAP cookie value"));
  std::string_view value = *decoded;
  // For "ldap=ann:t:1" the user name is "ann" and the token "t:1". An empty token is refused
  // below, an empty user name is not.
  std::size_t colon = value.find(':');
  if (colon == std::string_view::npos)
    return std::unexpected(errors::New(errors::ErrInvalidValue, "failed to parse LDAP authentication cookie"));
  std::string_view first = value.substr(0, colon);
  std::string_view token = value.substr(colon + 1);
  if (!first.starts_with("ldap=") || token.empty())
    return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid LDAP authentication cookie"));
  Credentials creds;
  creds.Username = std::string(first.substr(5));
  creds.Token = std::string(token);
  return creds;
}

errors::Result<db::AuthData> CheckLDAPCookie(const request::Context& ctx, cache::MemcacheClient* cache, AuthDB* db,
                                             std::string_view cookie, std::int32_t accountID) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return CheckLDAPCookieAt(ctx, cache, db, cookie, accountID, now.count());
}

// Taking the time as a parameter makes the expiry test repeatable. A null cache is answered with a
// refusal, but db is dereferenced unchecked and must not be null.
errors::Result<db::AuthData> CheckLDAPCookieAt(const request::Context& ctx, cache::MemcacheClient* cache, AuthDB* db,
                                               std::string_view cookie, std::int32_t accountID, std::int64_t now) {
  auto creds = ParseLDAPCookie(cookie);
  if (!creds) return std::unexpected(errors::Wrap(creds.error(), errors::ErrInvalidValue, "failed to parse LDAP cookie"));

  if (cache == nullptr)
    return std::unexpected(errors::New(errors::ErrUnauthorized, "unable to fetch LDAP response from cache"));
  auto item = cache->Get(ctx, cache::KeyAuthLDAP(creds->Token));
  if (!item)
    return std::unexpected(errors::Wrap(item.error(), errors::ErrUnauthorized, "unable to fetch LDAP response from cache"));
  if (item->Value.empty())
    return std::unexpected(errors::New(errors::ErrUnauthorized, "unable to fetch LDAP response from cache"));

  auto fields = toolkit::SplitAll(item->Value, ':');
  // The fields up to index 4 are read below, so a shorter entry is refused before any of them is
  // touched; further fields are ignored.
  if (fields.size() < 5)
    return std::unexpected(errors::New(errors::ErrUnauthorized, "invalid LDAP session info retrieved from cache"));
  auto uid = toolkit::ParseDecimalInt32(fields[0]);
  if (!uid)
    return std::unexpected(errors::New(errors::ErrUnauthorized, "failed to get uid from cached session"));

  if (config::LDAPUseRemoteIP()) {
    auto remote = request::ContextRemote(ctx);
    // With the setting on, a request whose remote address is unknown is refused as well, as there
    // is nothing to compare.
    if (!remote || fields[4] != *remote || fields[1] != creds->Username)
      return std::unexpected(errors::New(errors::ErrUnauthorized, "LDAP session is no longer valid (4)"));
  }

  auto expiry = toolkit::ParseDecimalInt64(fields[3]);
  if (!expiry)
    return std::unexpected(errors::New(errors::ErrUnauthorized, "failed to get session_expire from cached session"));
  // The expiry second itself still counts as valid: an entry with expiry 100 passes at 100 and is
  // refused at 101.
  if (*expiry < now) return std::unexpected(errors::New(errors::ErrUnauthorized, "LDAP session has expired"));

  auto data = db->GetAuthDataFromUserID(ctx, *uid, accountID);
  if (!data)
    return std::unexpected(
        errors::Wrap(data.error(), errors::ErrUnauthorized, "failed to get user by user id from database"));
  return data;
}

}  // namespace dravik::auth::ldap
