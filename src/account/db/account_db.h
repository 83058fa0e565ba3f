// The account store: accounts and their cache record, limits, hosts, countries, contact groups,
// account writes, API tokens, member roles and invites. A store is built per request over the
// process's shared SQL handle and cache client; it answers the handle's own operations by
// passing them on, so that callers begin their transactions on the store itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account/db/account.h"
#include "account/db/auth_token.h"
#include "account/db/invite.h"
#include "account/db/limits.h"
#include "account/db/roles.h"
#include "account/db/user.h"
#include "cache/cache.h"
#include "errors/errors.h"
#include "logger/logger.h"
#include "request/context.h"
#include "request/context_keys.h"
#include "sqldb/sqldb.h"

namespace dravik::account::db {

// Where the writes take "now" from and in which zone they write it; the system clock and the
// machine's zone unless replaced.
struct LocalClock {
  std::function<std::chrono::system_clock::time_point()> Now;
  std::string Zone;  // an IANA zone name; empty: the machine's zone
};

// What an account read gathers beside the account, each part as its own getter gives it.
struct AccountDetails {
  errors::Result<std::vector<ContactGroup>> ContactGroups;
  errors::Result<std::vector<Invite>> Invites;
  errors::Result<AccountLimits> Limits;
  errors::Result<std::vector<UserAccountRole>> Roles;
};

class AccountDB final : public sqldb::SQLDB {
 public:
  AccountDB(std::shared_ptr<sqldb::SQLDB> db, std::shared_ptr<cache::MemcacheClient> cache,
            std::shared_ptr<logger::Logger> log);

  void SetClock(LocalClock clock) { clock_ = std::move(clock); }

  // The handle's own operations.
  errors::Result<std::unique_ptr<sqldb::SQLTX>> BeginTx(const request::Context& ctx,
                                                        const sqldb::TxOptions& options) override;
  using sqldb::SQLDB::BeginTx;
  errors::Status Close() override;
  errors::Status PingContext(const request::Context& ctx) override;
  sqldb::PoolStats Stats() override;

  // Accounts.
  errors::Result<Account> GetAccountByID(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id,
                                         const std::optional<std::string>& accountUUID,
                                         const std::optional<std::string>& accountURL, bool noCache);
  errors::Result<Account> SaveAccount(const request::Context& ctx, sqldb::SQLTX* tx, const Account* v);
  errors::Result<Account> CreateAccount(const request::Context& ctx, sqldb::SQLTX* tx, const Account* v);
  errors::Status DeleteAccount(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id,
                               const std::optional<std::string>& accountUUID,
                               const std::optional<std::string>& accountURL, bool noCache);
  errors::Status CreateAccountsAuthorizedAccess(const request::Context& ctx, sqldb::SQLTX* tx,
                                                std::int32_t accountID, std::int32_t authorizedAccountID);

  // Limits, hosts, countries, contact groups.
  errors::Result<AccountLimits> GetAccountLimits(const request::Context& ctx, sqldb::SQLTX* tx,
                                                 std::int32_t accountID);
  errors::Result<AccountLimits> CreateAccountLimits(const request::Context& ctx, sqldb::SQLTX* tx, AccountLimits v);
  errors::Result<std::int32_t> CountAccountHosts(const request::Context& ctx, std::int32_t accountID);
  errors::Result<bool> IsAccountHost(const request::Context& ctx, std::int32_t accountID, std::string_view host);
  errors::Result<std::string> GetCountry(const request::Context& ctx, std::string_view code);
  errors::Result<std::vector<ContactGroup>> GetContactGroups(const request::Context& ctx, sqldb::SQLTX* tx,
                                                             std::int32_t accountID);

  // API tokens.
  errors::Result<AuthToken> GetAuthToken(const request::Context& ctx, sqldb::SQLTX* tx, std::string_view token,
                                         bool noCache);
  errors::Result<AuthToken> GetAuthTokenByUserRole(const request::Context& ctx, sqldb::SQLTX* tx,
                                                   std::int32_t userID, std::int32_t roleID,
                                                   std::int32_t accountID);
  errors::Result<std::vector<Application>> GetApplications(const request::Context& ctx, sqldb::SQLTX* tx,
                                                           std::int32_t tokenID);
  errors::Result<AuthToken> CreateAuthToken(const request::Context& ctx, sqldb::SQLTX* tx, const AuthToken* v);

  // Member roles and permissions.
  errors::Result<std::vector<UserAccountRole>> GetUserAccountRoles(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                   std::int32_t accountID);
  errors::Result<UserAccountRole> SaveUserAccountRole(const request::Context& ctx, sqldb::SQLTX* tx,
                                                      const UserAccountRole& v);
  errors::Result<std::vector<UserAccountRole>> SaveUserAccountRoles(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                    std::span<const UserAccountRole* const> links);
  errors::Result<std::int64_t> DeleteUserAccountRoles(const request::Context& ctx, sqldb::SQLTX* tx,
                                                      std::span<const UserAccountRole> links);
  errors::Result<std::int64_t> RetireUserAuthTokens(const request::Context& ctx, sqldb::SQLTX* tx,
                                                    std::span<const UserAccountRole> links);
  errors::Result<request::Permissions> GetUserExtPerms(const request::Context& ctx, sqldb::SQLTX* tx,
                                                       std::int32_t userID);
  errors::Result<std::vector<request::Permissions>> GetUserAccountRolePerms(const request::Context& ctx,
                                                                            sqldb::SQLTX* tx,
                                                                            std::int32_t accountID,
                                                                            std::int32_t userID);

  // GetContactGroups, GetInvites, GetAccountLimits and GetUserAccountRoles outside any
  // transaction, their statements sent together in one round trip.
  AccountDetails GetAccountDetails(const request::Context& ctx, std::int32_t accountID);

  // Invites.
  errors::Result<std::vector<Invite>> GetInvites(const request::Context& ctx, sqldb::SQLTX* tx,
                                                 std::int32_t accountID);
  errors::Result<Invite> SaveInvite(const request::Context& ctx, sqldb::SQLTX* tx, const Invite& v);
  errors::Result<std::vector<Invite>> SaveInvites(const request::Context& ctx, sqldb::SQLTX* tx,
                                                  std::span<const Invite* const> invites);
  errors::Result<std::int64_t> DeleteInvites(const request::Context& ctx, sqldb::SQLTX* tx,
                                             std::span<const Invite> invites);

  // Account users. Without an e-mail the user is read by id (through the cache unless noCache);
  // with one, by the address in any letter case and never from the cache.
  errors::Result<UserRoles> GetUserRoles(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t userID);
  errors::Result<User> GetUserByID(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id,
                                   const std::optional<std::string>& email, bool noCache);
  // Creates the user, or updates the user of the same address, with its e-mail contact row; gives
  // the stored user read back.
  errors::Result<User> CreateUser(const request::Context& ctx, sqldb::SQLTX* tx, const User& v);

  // The default-dashboard test of the save and the create: the UUID when an active object of the
  // kind with that UUID belongs to the account. Only the writes call it; it is public for tests.
  errors::Result<std::string> verifyDefaultDashboardExists(const request::Context& ctx, sqldb::SQLTX* tx,
                                                           std::string_view dashboardUUID, std::int32_t accountID,
                                                           std::string_view dashboardType);

 protected:
  errors::Result<sqldb::SQLResult> execContext(const request::Context& ctx, std::string_view query,
                                               std::span<const sqldb::Param> args) override;
  errors::Result<std::unique_ptr<sqldb::SQLRows>> queryContext(const request::Context& ctx, std::string_view query,
                                                               std::span<const sqldb::Param> args) override;
  std::unique_ptr<sqldb::SQLRow> queryRowContext(const request::Context& ctx, std::string_view query,
                                                 std::span<const sqldb::Param> args) override;
  void runPipeline(const request::Context& ctx, sqldb::Pipeline& pipeline) override;

 private:
  void cacheAccount(const request::Context& ctx, const Account& account, const cache::FillLease& lease);
  // Holds the account's row until the end of the transaction (a no-op without one).
  errors::Status lockAccountRow(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id);
  errors::Result<User> readUser(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id,
                                const std::optional<std::string>& email);
  void invalidateAccount(const request::Context& ctx, std::string_view procedure, std::int32_t accountID,
                         const std::optional<std::string>& accountURL);
  errors::Result<Account> mergeAccount(const request::Context& ctx, sqldb::SQLTX* tx, const Account& v,
                                       const Account& stored, bool create);
  // "now" and "a month from now" as the writes store them.
  std::pair<std::string, std::string> nowAndMonthLater() const;

  std::shared_ptr<sqldb::SQLDB> db_;
  std::shared_ptr<cache::MemcacheClient> cache_;
  std::shared_ptr<logger::Logger> log_;
  LocalClock clock_;
};

// The store over the handle, or none without a handle. A null cache client counts as none; a null
// logger becomes the null logger.
std::shared_ptr<AccountDB> NewAccountDB(std::shared_ptr<sqldb::SQLDB> db, std::shared_ptr<cache::MemcacheClient> cache,
                                        std::shared_ptr<logger::Logger> log);

}  // namespace dravik::account::db
