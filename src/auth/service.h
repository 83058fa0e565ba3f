// The authentication service: turns one credential (an API token with an application name, a
// session cookie, or a share id of a dashboard, graph or worksheet) into a signed request JWT, and
// reloads the API-token cache. A service is built per request and keeps no state between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "auth/authentication.h"
#include "auth/db/records.h"
#include "auth/db/store.h"
#include "auth/oauth/oauth.h"
#include "errors/errors.h"
#include "request/context.h"

namespace dravik::cache {
class MemcacheClient;
}
namespace dravik::logger {
class Logger;
}
namespace dravik::sqldb {
class SQLDB;
}

namespace dravik::auth {

// The store as the service holds it.
using DB = db::Store;
// The OAuth2 session checker as the service holds it.
using OAuth2Providers = oauth::OAuth2Providers;

// The fixed word inside the key of signed application names ("qorvanta:<name>:<signature>"); the
// component that issues signed names uses the same word.
inline constexpr std::string_view kSignedNameWord = "appnames";

class Service {
 public:
  Service(std::shared_ptr<DB> db, std::shared_ptr<cache::MemcacheClient> cache, std::shared_ptr<logger::Logger> log,
          std::shared_ptr<OAuth2Providers> oauth2);

  errors::Result<Authentication> AuthToken(const request::Context& ctx, std::string_view appName,
                                           std::string_view token);
  errors::Result<Authentication> AuthCookie(const request::Context& ctx, std::string_view cookie,
                                            std::int32_t accountID);
  errors::Result<Authentication> CheckShareID(const request::Context& ctx, std::string_view shareID);
  errors::Result<Authentication> AuthPassword(const request::Context& ctx, std::string_view user,
                                              std::string_view password);
  errors::Status SyncAuthTokens(const request::Context& ctx);

  // The steps behind the operations above, open to the suites.
  errors::Result<db::AuthData> checkToken(const request::Context& ctx, std::string_view appName,
                                          std::string_view token);
  errors::Result<db::AuthData> checkCookie(const request::Context& ctx, std::string_view cookie,
                                           std::int32_t accountID);
  errors::Result<Authentication> makeAuthentication(const request::Context& ctx, const db::AuthData& data);

 private:
  std::shared_ptr<DB> db_;
  std::shared_ptr<cache::MemcacheClient> cache_;
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<OAuth2Providers> oauth2_;
};

// The service over the server's clients, or none without an SQL handle. With a cache client it
// also checks OAuth2 sessions.
std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<sqldb::SQLDB> sql,
                                    std::shared_ptr<cache::MemcacheClient> cache);

// The signature of a signed application name: HMAC-SHA256 over the token's salt under
// "<token id>:<token>:<account id>:<user id>:<word>:<name>", 64 lower-case hex digits.
errors::Result<std::string> SignApplicationName(std::int32_t tokenID, std::string_view token, std::int32_t accountID,
                                                std::int32_t userID, std::string_view name, std::string_view salt);

// The signature of a signed user cookie: HMAC-SHA256 of "<user id>:<password hash>" under the
// key, unpadded standard base64.
errors::Result<std::string> SignUserCookie(std::int32_t userID, std::string_view passwordHash, std::string_view key);

}  // namespace dravik::auth
