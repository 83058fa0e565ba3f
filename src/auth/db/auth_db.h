// The authentication store over PostgreSQL and the memory cache: API tokens with their roles and
// applications (cache first, then the database), users by id or external login, the OAuth2 tokens
// of external logins, and shared dashboards, graphs and worksheets by UUID. It writes only
// api_applications and the API-token cache records.
#pragma once

#include <memory>

#include "auth/db/store.h"
#include "cache/cache.h"
#include "logger/logger.h"

namespace dravik::cache {
class MemcacheClient;
}
namespace dravik::sqldb {
class SQLDB;
}

namespace dravik::auth::db {

class AuthDB final : public Store {
 public:
  AuthDB(std::shared_ptr<sqldb::SQLDB> sql, std::shared_ptr<logger::Logger> log,
         std::shared_ptr<cache::MemcacheClient> cache);

  errors::Result<AuthData> GetAuthDataFromExternalID(const request::Context& ctx, std::string_view externalID,
                                                     std::string_view providerType, std::int32_t accountID) override;
  errors::Result<AuthData> GetAuthDataFromUserID(const request::Context& ctx, std::int32_t userID,
                                                 std::int32_t accountID) override;
  errors::Result<OAuth2Tokens> GetExternalTokens(const request::Context& ctx, std::string_view externalID) override;
  void AddApplication(const request::Context& ctx, std::int32_t tokenID, std::string_view token,
                      const Application& app) override;
  errors::Result<std::vector<Application>> GetApplications(const request::Context& ctx,
                                                           std::int32_t tokenID) override;
  errors::Result<AuthToken> GetAuthToken(const request::Context& ctx, std::string_view token) override;
  errors::Result<Dashboard> GetDashboardByUUID(const request::Context& ctx, sqldb::SQLTX* tx,
                                               std::string_view uuid) override;
  errors::Result<Graph> GetGraphByUUID(const request::Context& ctx, sqldb::SQLTX* tx, std::string_view uuid) override;
  errors::Result<Worksheet> GetWorksheetByUUID(const request::Context& ctx, sqldb::SQLTX* tx,
                                               std::string_view uuid) override;
  errors::Status SyncAuthTokens(const request::Context& ctx) override;

  // The SQL handle, for the statement builder.
  sqldb::SQLDB* SQL() const { return sql_.get(); }

 private:
  bool cacheInUse() const;
  // lease: the claim the reader took on the key before it read the token.
  void storeRecord(const request::Context& ctx, const AuthToken& token, const logger::Data* logData,
                   const cache::FillLease& lease);
  void attachApplications(const request::Context& ctx, AuthToken& token, const logger::Data* logData);

  std::shared_ptr<sqldb::SQLDB> sql_;
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<cache::MemcacheClient> cache_;
};

// The store, or none without an SQL handle. An absent logger logs nowhere.
std::shared_ptr<AuthDB> NewAuthDB(std::shared_ptr<sqldb::SQLDB> sql, std::shared_ptr<logger::Logger> log,
                                  std::shared_ptr<cache::MemcacheClient> cache);

// Whether a database failure is PostgreSQL's refusal of a malformed UUID, in the wording of any
// server version.
bool IsInvalidUUIDError(const errors::Error& err);

}  // namespace dravik::auth::db
