// The account service: who may read, change, create and cancel an account; what an account read
// gathers; and an update's invites and members kept in step inside one transaction. A service is
// built per request and keeps nothing between requests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/account.h"
#include "account/store.h"
#include "cache/cache.h"
#include "errors/errors.h"
#include "logger/logger.h"
#include "request/context.h"
#include "request/context_keys.h"
#include "sqldb/sqldb.h"

namespace dravik::data {
struct DF4Result;
}

namespace dravik::account {

// The time-series gateway as this service sees it; the service only holds it.
class Lumbra;

class Service {
 public:
  // Use NewService; tests hand in another store. An absent logger becomes the null logger.
  Service(std::shared_ptr<logger::Logger> log, std::shared_ptr<DB> db, std::shared_ptr<Lumbra> idb,
          std::shared_ptr<cache::MemcacheClient> cache);

  // None when the user may act on the account with the permission; else a refusal ("Forbidden")
  // or the store's failure.
  errors::Status CheckPermissions(const request::Context& ctx, request::Permissions perm, std::int32_t accountID,
                                  std::int32_t userID);
  // The account with its UI base URL, contact groups, invites, usage and members.
  errors::Result<Account> GetAccountByID(const request::Context& ctx, std::int32_t accountID);
  // Updates the account named by "_cid" with its invites and members in one transaction, and
  // answers a fresh read.
  errors::Result<Account> SaveAccount(const request::Context& ctx, const Account* v);
  // Creates an account with its user, limits, access links and API token in one transaction; only
  // the super-user with every permission bit may.
  errors::Result<Account> CreateAccount(const request::Context& ctx, const Account* v);
  // Cancels the account; only the super-user with every permission bit may.
  errors::Status DeleteAccount(const request::Context& ctx, std::int32_t accountID);
  // The sample rate of the caller's account for the raw URL query, through the gateway view; none
  // when the database answered nothing, "Unavailable" without a gateway.
  errors::Result<std::optional<data::DF4Result>> GetSampleRate(const request::Context& ctx, std::string_view rawQuery);
  // Whether the host name is recorded for the account, after a read check.
  errors::Result<bool> IsAccountHost(const request::Context& ctx, std::int32_t accountID, std::string_view host);

 private:
  // What a creation has written so far; after a rollback its cache entries are dropped.
  struct Created {
    db::Account Stored{};
    std::int32_t UserID = 0;
    std::string Token{};
  };

  errors::Status saveInTransaction(const request::Context& ctx, sqldb::SQLTX* tx, const db::Account& mapped,
                                   const Account& v, const logger::Data& data, db::Account& saved);
  errors::Status saveInvites(const request::Context& ctx, sqldb::SQLTX* tx, const db::Account& saved,
                             const std::vector<Invite>& invites, const logger::Data& data);
  errors::Status saveMembers(const request::Context& ctx, sqldb::SQLTX* tx, const db::Account& saved,
                             const std::vector<User>& users, const logger::Data& data);
  errors::Status createInTransaction(const request::Context& ctx, sqldb::SQLTX* tx, const db::Account& mapped,
                                     const Account& v, const logger::Data& data, Created& created);
  // Drops the account's cache entries: after a rollback, those reads inside the transaction wrote
  // (data the database never kept); after a commit, those another process may have filled from
  // the row as it was before.
  void forgetCached(const request::Context& ctx, const db::Account& account, std::int32_t userID);

  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<DB> db_;
  std::shared_ptr<Lumbra> idb_;
  std::shared_ptr<cache::MemcacheClient> cache_;
};

// None without an SQL handle. A null gateway view or cache client counts as absent; an absent
// logger becomes the null logger. The store is built over the handle, the cache and the logger.
std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<sqldb::SQLDB> sql,
                                    std::shared_ptr<Lumbra> idb, std::shared_ptr<cache::MemcacheClient> cache);

// The account's base URL in the web application for its URL name, from the configured web
// domains; empty when the name is blank or no domain is set.
std::string UIBaseURL(std::string_view accountURL);

}  // namespace dravik::account
