/*
 * Builds the authentication service from the server's clients, turns a checked API token into a
 * signed JWT and reloads the token cache. AuthToken passes the record found by checkToken to
 * makeAuthentication, which copies its ids and permissions into the claims. SyncAuthTokens
 * requires super permission and then leaves the reload to the store.
 */
#include "auth/service.h"

#include <nlohmann/json.hpp>

#include "auth/db/auth_db.h"
#include "cache/cache.h"
#include "logger/log.h"
#include "request/accessors.h"
#include "request/jwt.h"

namespace dravik::auth {

Service::Service(std::shared_ptr<DB> db, std::shared_ptr<cache::MemcacheClient> cache,
                 std::shared_ptr<logger::Logger> log, std::shared_ptr<OAuth2Providers> oauth2)
    : db_(std::move(db)), cache_(std::move(cache)), log_(std::move(log)), oauth2_(std::move(oauth2)) {
  // The other methods write to log_ without testing it, so it must never stay null.
  if (!log_) log_ = logger::NullLog();
}

std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<sqldb::SQLDB> sql,
                                    std::shared_ptr<cache::MemcacheClient> cache) {
  if (!sql) return nullptr;
  if (!log) log = logger::NullLog();
  auto store = db::NewAuthDB(std::move(sql), log, cache);
  std::shared_ptr<OAuth2Providers> oauth2;
  if (cache) {
    // When no providers can be made, oauth2 stays null and the service is still built. The store
    // and the cache are passed as copies here because both are moved into the service below.
    if (auto providers = oauth::NewProviders(cache, store)) oauth2 = std::move(*providers);
  }
  return std::make_shared<Service>(std::move(store), std::move(cache), std::move(log), std::move(oauth2));
}

errors::Result<Authentication> Service::makeAuthentication(const request::Context& ctx, const db::AuthData& data) {
  request::TokenClaims claims;
  claims.AccountID = data.AccountID;
  claims.UserID = data.UserID;
  claims.TokenID = data.TokenID;
  // Keeps the low eight bits of the stored value: 257 (0x101) becomes 1.
  claims.Perm = static_cast<request::Permissions>(data.Perm & 0xff);
  auto jwt = request::CreateToken(ctx, &claims);
  if (!jwt) return std::unexpected(errors::Wrap(jwt.error(), errors::ErrServer, "failed to create a jwt session token"));
  return Authentication{std::move(*jwt), data.AccountID, data.UserID, data.TokenID};
}

errors::Result<Authentication> Service::AuthToken(const request::Context& ctx, std::string_view appName,
                                                  std::string_view token) {
  auto data = checkToken(ctx, appName, token);
  if (!data) return std::unexpected(std::move(data.error()));
  return makeAuthentication(ctx, *data);
}

errors::Result<Authentication> Service::AuthPassword(const request::Context&, std::string_view, std::string_view) {
  return std::unexpected(errors::New(errors::ErrNotImplemented, "username authentication has not been implemented"));
}

errors::Status Service::SyncAuthTokens(const request::Context& ctx) {
  // Checked before anything else, so a caller without the permission neither starts a reload nor
  // leaves a log entry.
  if (auto st = request::ContextHasPermissions(ctx, request::PermSuper); !st) return st;
  // The reload runs to its end even when the request's time limit passes.
  request::Context copy = request::ContextCopyWithoutTimeout(ctx);
  logger::Data data{{"procedure", "SyncAuthTokens"}};
  if (auto st = db_->SyncAuthTokens(copy); !st) {
    // The log gets a fixed text, while the caller gets the store's own error.
    log_->Write(copy, logger::LvlError, {}, &data, "unable to initialize authentication token cache");
    return st;
  }
  log_->Write(copy, logger::LvlDebug, {}, &data, "authentication token cache initialized");
  return {};
}

}  // namespace dravik::auth
