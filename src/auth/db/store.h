// The operations of the authentication store as interfaces, narrowest first, so that each caller
// holds only what it reads: the LDAP and SAML checks read users, the OAuth2 check also reads the
// tokens of external logins, and the authentication service holds the whole store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "auth/db/records.h"
#include "errors/errors.h"
#include "request/context.h"

namespace dravik::sqldb {
class SQLTX;
}

namespace dravik::auth::db {

// What the LDAP and SAML session checks read.
class UserAuthStore {
 public:
  virtual ~UserAuthStore() = default;
  // The active user of the external login (remote id and provider type "saml" or "oauth2"), with
  // the user's role bits in the account OR the user's extended permissions; "NotFound" when none.
  virtual errors::Result<AuthData> GetAuthDataFromExternalID(const request::Context& ctx, std::string_view externalID,
                                                             std::string_view providerType,
                                                             std::int32_t accountID) = 0;
  // The active user by id, with its bits as above (account 0: extended permissions only) and its
  // stored password hash; "NotFound" when none.
  virtual errors::Result<AuthData> GetAuthDataFromUserID(const request::Context& ctx, std::int32_t userID,
                                                         std::int32_t accountID) = 0;
};

// What the OAuth2 session check reads.
class OAuth2Store : public UserAuthStore {
 public:
  virtual errors::Result<OAuth2Tokens> GetExternalTokens(const request::Context& ctx,
                                                         std::string_view externalID) = 0;
};

// The whole store, as the authentication service holds it.
class Store : public OAuth2Store {
 public:
  // Records the application name for the token; never fails (failures are logged).
  virtual void AddApplication(const request::Context& ctx, std::int32_t tokenID, std::string_view token,
                              const Application& app) = 0;
  virtual errors::Result<std::vector<Application>> GetApplications(const request::Context& ctx,
                                                                   std::int32_t tokenID) = 0;
  virtual errors::Result<AuthToken> GetAuthToken(const request::Context& ctx, std::string_view token) = 0;
  virtual errors::Result<Dashboard> GetDashboardByUUID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                       std::string_view uuid) = 0;
  virtual errors::Result<Graph> GetGraphByUUID(const request::Context& ctx, sqldb::SQLTX* tx,
                                               std::string_view uuid) = 0;
  virtual errors::Result<Worksheet> GetWorksheetByUUID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                       std::string_view uuid) = 0;
  virtual errors::Status SyncAuthTokens(const request::Context& ctx) = 0;
};

}  // namespace dravik::auth::db
