/*
 * Verifies a signed session cookie, finds its refresh token and resolves the session to a user's
 * authentication data. CheckCookieAt starts with ParseCookie, which recomputes the signature
 * through CookieSignature before it looks for the refresh token, first in the cache and then in
 * the database. It then builds the provider's client and takes the user id of the cached session
 * while that is fresh, or else the e-mail address the provider returns. The cache, database and
 * selector pointers can be replaced at run time, so mu_ guards them and the checks work on copies
 * taken under it.
 */
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/oauth/oauth.h"
#include "auth/sign/sign.h"
#include "cache/cache.h"
#include "cache/keys.h"
#include "config/keys_auth.h"
#include "json/json.h"
#include "toolkit/checked_time.h"
#include "toolkit/json_text.h"
#include "toolkit/parse_number.h"
#include "toolkit/url_query.h"
#include "toolkit/split.h"

namespace dravik::auth::oauth {

namespace {

// A larger value delays the moment at which a login withdrawn at the provider stops working here;
// a smaller one sends more requests to the provider.
constexpr auto kSessionTrust = std::chrono::minutes(10);

// Folds ASCII letters only, whatever the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

errors::Result<std::string> CookieSignature(std::string_view provider, std::string_view remoteID,
                                            std::string_view accessToken, std::string_view key) {
  // Without this test the signing key would be made of the cookie's own fields and a trailing
  // colon, and a matching signature would prove nothing.
  if (key.empty()) return std::unexpected(errors::New(errors::ErrForbidden, "no OAuth2 signing key configured"));
  // Provider "github", remote id "7", token "tok" and key "k" give "github:7:tok:k". ParseCookie
  // passes fields it has split at colons, so none of them can shift a boundary in the joined text.
  std::string signingKey = std::string(provider) + ":" + std::string(remoteID) + ":" + std::string(accessToken) + ":" +
                           std::string(key);
  auto mac = sign::HMACSHA256(signingKey, "");
  if (!mac) return std::unexpected(std::move(mac.error()));
  // ParseCookie compares this text with the cookie's fourth field without decoding either, so
  // alphabet and padding must stay as the issuer of the cookie writes them.
  return sign::Base64Std(*mac, false);
}

// The client is tied to one token and one request context, which is why CheckCookieAt asks for a
// new one on each check.
errors::Result<std::shared_ptr<Client>> Clients::GetClient(const request::Context& ctx, std::string_view provider,
                                                           const Token& token) {
  if (provider == "github") return NewGitHubClient(ctx, token);
  if (provider == "google") return NewGoogleClient(ctx, token);
  if (provider == "slack") return NewSlackClient(ctx, token);
  return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid OAuth2 provider selected"));
}

errors::Result<std::shared_ptr<Providers>> NewProviders(std::shared_ptr<cache::MemcacheClient> cache,
                                                        std::shared_ptr<AuthDB> db) {
  if (!cache) return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid memcache client"));
  if (!db) return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid database connection client"));
  return std::make_shared<Providers>(std::move(cache), std::make_shared<Clients>(), std::move(db));
}

// Null pointers are accepted here and handled at use: ParseCookie skips an absent cache, while
// CheckCookieAt refuses when the selector or the database is absent.
Providers::Providers(std::shared_ptr<cache::MemcacheClient> cache, std::shared_ptr<ClientSelector> clients,
                     std::shared_ptr<AuthDB> db)
    : cache_(std::move(cache)), clients_(std::move(clients)), db_(std::move(db)) {}

// The exclusive lock waits for readers that are copying the pointers, not for their lookups. A
// check already past its copying finishes with the old client, which its own shared_ptr keeps
// alive.
void Providers::SetCache(std::shared_ptr<cache::MemcacheClient> cache) {
  std::unique_lock lock(mu_);
  cache_ = std::move(cache);
}
void Providers::SetClients(std::shared_ptr<ClientSelector> clients) {
  std::unique_lock lock(mu_);
  clients_ = std::move(clients);
}
void Providers::SetDB(std::shared_ptr<AuthDB> db) {
  std::unique_lock lock(mu_);
  db_ = std::move(db);
}

errors::Result<Credentials> Providers::ParseCookie(const request::Context& ctx, std::string_view cookie) {
  std::string value(cookie);
  // Only a cookie whose "=" is still escaped, as %3D or %3d, is decoded. Decoding a plain one as
  // well would turn a "+" in its base64 signature into a space and make the signature fail.
  if (lower(cookie).starts_with("oauth%3d")) {
    auto decoded = toolkit::QueryUnescape(cookie);
    if (!decoded)
      return std::unexpected(errors::WrapForeign({decoded.error().message, {}}, errors::ErrForbidden,
                                                 "unable to unescape OAuth2 cookie value"));
    value = std::move(*decoded);
  }
  auto fields = toolkit::SplitAll(value, ':');
  if (fields.size() < 4)
    return std::unexpected(errors::New(errors::ErrForbidden, "unable to parse OAuth2 authentication cookie"));
  // "oauth=github:7:tok:sig" yields the provider "github", the remote id "7", the token "tok" and
  // the signature "sig". Fields after the fourth are ignored.
  if (!fields[0].starts_with("oauth=") || fields[1].empty() || fields[2].empty() || fields[3].empty())
    return std::unexpected(errors::New(errors::ErrForbidden, "missing OAuth2 authentication cookie contents"));

  std::shared_ptr<cache::MemcacheClient> cache;
  std::shared_ptr<AuthDB> db;
  std::string key;
  {
    // The block ends before the cache and database calls, so a slow lookup never holds up a
    // setter.
    std::shared_lock lock(mu_);
    cache = cache_;
    db = db_;
    key = config::OAuth2HMACKey();
  }

  Credentials creds;
  // Skips the six characters of "oauth=", whose presence was tested above.
  creds.Provider = std::string(fields[0].substr(6));
  creds.RemoteID = std::string(fields[1]);
  creds.AccessToken = std::string(fields[2]);

  // An unset key verifies nothing: every cookie is refused alike.
  auto expected = CookieSignature(creds.Provider, creds.RemoteID, creds.AccessToken, key);
  // The cookie's values reach neither the cache nor the database until this test has passed. A
  // constant-time comparison does not reveal through its duration how much of the signature
  // matched.
  if (!expected || !sign::ConstantTimeEqual(*expected, fields[3]))
    return std::unexpected(errors::New(errors::ErrForbidden, "invalid OAuth2 authentication cookie"));

  if (cache) {
    // A failed lookup and an empty entry are treated alike: both fall through to the database, so
    // a cache outage alone does not refuse the cookie.
    auto refresh = cache->Get(ctx, cache::KeyAuthOAuth2RefreshToken(creds.AccessToken));
    if (refresh && !refresh->Value.empty()) {
      creds.RefreshToken = refresh->Value;
      return creds;
    }
  }
  if (!db) return std::unexpected(errors::New(errors::ErrForbidden, "unable to retrieve OAuth2 authentication tokens from database"));
  auto tokens = db->GetExternalTokens(ctx, creds.RemoteID);
  if (!tokens)
    return std::unexpected(errors::Wrap(tokens.error(), errors::ErrForbidden,
                                        "unable to retrieve OAuth2 authentication tokens from database"));
  // A row without a refresh token is no failure; the credentials are then returned with that field
  // empty.
  if (!tokens->RefreshToken.empty()) creds.RefreshToken = tokens->RefreshToken;
  return creds;
}

errors::Result<db::AuthData> Providers::CheckCookie(const request::Context& ctx, std::string_view cookie,
                                                    std::int32_t accountID) {
  return CheckCookieAt(ctx, cookie, accountID, std::chrono::system_clock::now());
}

errors::Result<db::AuthData> Providers::CheckCookieAt(const request::Context& ctx, std::string_view cookie,
                                                      std::int32_t accountID, TimePoint now) {
  auto creds = ParseCookie(ctx, cookie);
  if (!creds) return std::unexpected(errors::Wrap(creds.error(), errors::ErrForbidden, "failed to parse OAuth2 cookie"));

  std::shared_ptr<cache::MemcacheClient> cache;
  std::shared_ptr<AuthDB> db;
  std::shared_ptr<ClientSelector> clients;
  {
    // ParseCookie has released its own shared lock by now. Calling it inside this block would lock
    // mu_ twice on one thread, which std::shared_mutex does not permit.
    std::shared_lock lock(mu_);
    cache = cache_;
    db = db_;
    clients = clients_;
  }
  if (!clients)
    return std::unexpected(errors::New(errors::ErrForbidden, "unable to access OAuth2 provider client selector"));
  if (!db) return std::unexpected(errors::New(errors::ErrForbidden, "failed to get user by user id from database"));

  Token token{creds->AccessToken, creds->RefreshToken};
  // Done before the cached session is read, so an unknown provider is refused even when the cache
  // holds a fresh session for the token.
  auto client = clients->GetClient(ctx, creds->Provider, token);
  if (!client) return std::unexpected(errors::Wrap(client.error(), errors::ErrForbidden, "unable to create OAuth2 client"));

  if (cache) {
    auto session = cache->Get(ctx, cache::KeyAuthOAuth2(creds->AccessToken));
    // A missing or empty entry sends the check on to the provider, but an entry that is present
    // and malformed refuses the cookie outright.
    if (session && !session->Value.empty()) {
      auto fields = toolkit::SplitAll(session->Value, ':');
      if (fields.size() < 4)
        return std::unexpected(errors::New(errors::ErrForbidden, "invalid OAuth2 session info retrieved from cache"));
      // The entry is split at colons, with the user id in the first field and the session time in
      // the third: "42:a:1700000000:b" means user 42 and time 1700000000.
      auto uid = toolkit::ParseDecimalInt32(fields[0]);
      if (!uid)
        return std::unexpected(errors::New(errors::ErrForbidden, "unable to parse user id from cached session"));
      // A time nanoseconds cannot hold reads as badly as a malformed one.
      auto since = toolkit::ParseDecimalInt64(fields[2]);
      auto sessionTime = since ? toolkit::UnixTime(*since) : std::nullopt;
      if (!sessionTime)
        return std::unexpected(errors::New(errors::ErrForbidden, "unable to parse session time from cached session"));
      // Compared without subtracting the session's time, which may lie a range's width from now.
      if (*sessionTime >= now - kSessionTrust) {
        auto data = db->GetAuthDataFromUserID(ctx, *uid, accountID);
        if (!data)
          return std::unexpected(
              errors::Wrap(data.error(), errors::ErrForbidden, "failed to get user by user id from database"));
        return data;
      }
    }
  }

  auto info = (*client)->GetUserInfo();
  if (!info)
    return std::unexpected(errors::Wrap(info.error(), errors::ErrForbidden, "unable to fetch OAuth2 user information"));
  // Only a non-empty string or a non-empty object refuses at this point; null, "" or {} leaves the
  // decision to the e-mail test below.
  if (info->Err) {
    auto err = json::ReadAll(info->Err->Text);
    if (err && err->is_string() && !err->get<std::string>().empty())
      return std::unexpected(
          errors::New(errors::ErrForbidden, "error fetching OAuth2 user information: " + err->get<std::string>()));
    if (err && err->is_object() && !err->empty()) {
      std::string text = "error fetching OAuth2 user information: ";
      text += toolkit::JSONDefaultText(*err);
      return std::unexpected(errors::New(errors::ErrForbidden, std::move(text)));
    }
  }
  // The address is the key of the lookup that follows, so an answer without one cannot identify a
  // user.
  if (info->Email.empty())
    return std::unexpected(errors::New(errors::ErrForbidden, "error fetching OAuth2 user information: no e-mail address"));
  auto data = db->GetAuthDataFromExternalID(ctx, info->Email, "oauth2", accountID);
  if (!data)
    return std::unexpected(
        errors::Wrap(data.error(), errors::ErrForbidden, "failed to get user by external id from database"));
  return data;
}

}  // namespace dravik::auth::oauth
