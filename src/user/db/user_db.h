// The store of the service's users: the users table, each user's contact methods and external
// on-call service ids, the user's account roles, and a copy of each user record in the memory
// cache. It decides which users a caller may see: itself, and the users with a role in the
// caller's current account (a cached record is judged by the accounts it names instead).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "cache/cache.h"
#include "logger/logger.h"
#include "sqldb/field.h"
#include "sqldb/sqldb.h"
#include "user/db/store.h"

namespace dravik::user::db {

// The users columns as fields of the list-query builder, in column order, and last the account id
// of the role link; the password only when asked for (the account store's table names it, the user
// list never offers it).
std::vector<sqldb::Field> UserFieldTable(bool withPassword);

// The fields the user list may search, filter and order on.
extern const std::vector<sqldb::Field> userSearchFields;

// Seconds a user record written by this store stays in the cache.
inline constexpr std::int32_t kUserCacheExpiration = 3600;

class UserDB final : public user::DB {
 public:
  // Use NewUserDB.
  UserDB(std::shared_ptr<sqldb::SQLDB> sql, std::shared_ptr<cache::MemcacheClient> cache,
         std::shared_ptr<logger::Logger> log);

  errors::Result<std::unique_ptr<sqldb::SQLTX>> BeginTx(const request::Context& ctx,
                                                        const sqldb::TxOptions& options) override;
  errors::Result<std::unique_ptr<sqldb::SQLTX>> BeginTx(const request::Context& ctx) { return BeginTx(ctx, {}); }

  // Marks the user inactive; gives the number of rows changed.
  errors::Result<std::int64_t> DeactivateUser(const request::Context& ctx, sqldb::SQLTX* tx,
                                              std::int32_t id) override;
  // One user the caller may see, with its roles and authorized accounts, through the cache.
  errors::Result<User> GetUserByID(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id) override;
  // The user's contact rows followed by its external services (at most 21 rows together).
  errors::Result<std::vector<UserContactInfo>> GetUserContactInfo(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                  std::int32_t userID) override;
  // The users' statements sent together in one round trip.
  std::vector<errors::Result<std::vector<UserContactInfo>>> GetUsersContactInfo(
      const request::Context& ctx, std::span<const std::int32_t> userIDs) override;
  // The user's roles by account (accounts not inactive, at most 21 role links).
  errors::Result<user::UserRoles> GetUserRoles(const request::Context& ctx, sqldb::SQLTX* tx,
                                               std::int32_t userID) override;
  // The users the caller may see, without roles, and whether more rows exist.
  errors::Result<user::UserList> GetUsers(const request::Context& ctx, sqldb::SQLTX* tx,
                                          const std::optional<sqldb::QueryRequest>& req) override;
  // Inserts (user id 0) or updates the user with its contact methods and external services in
  // one statement; gives the user as read back.
  errors::Result<User> SaveUser(const request::Context& ctx, sqldb::SQLTX* tx, const User& user,
                                const std::vector<UserContactInfo>& contacts) override;

  sqldb::SQLDB& SQL() const { return *sql_; }

 private:
  // How a user is looked up: as the caller may see it, or, right after this caller inserted it,
  // by its id alone.
  enum class Lookup { Visible, Inserted };
  errors::Result<User> getUserByID(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id, Lookup lookup);
  // casid: the entry's, when one was decoded.
  errors::Result<std::optional<User>> cachedUser(const request::Context& ctx, std::int32_t id, std::uint64_t& casid);
  errors::Result<User> readUser(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id, Lookup lookup);
  void forgetUser(const request::Context& ctx, std::int32_t id, const char* procedure);

  std::shared_ptr<sqldb::SQLDB> sql_;
  std::shared_ptr<cache::MemcacheClient> cache_;
  std::shared_ptr<logger::Logger> log_;
};

// None without an SQL handle; an absent logger becomes the null logger.
std::shared_ptr<UserDB> NewUserDB(std::shared_ptr<sqldb::SQLDB> sql, std::shared_ptr<cache::MemcacheClient> cache,
                                  std::shared_ptr<logger::Logger> log);

// Whether a cached record may be shown to the caller: it is the caller, or it names the caller's
// current account among its authorized accounts, its role accounts, or the accounts that grant
// access to one of its role accounts.
bool CachedUserVisible(const User& user, std::int32_t callerUserID, std::int32_t callerAccountID);

}  // namespace dravik::user::db
