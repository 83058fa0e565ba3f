/*
 * Supplies the parts the store's operations share: the field table for list queries, construction,
 * the visibility rule for cached records and the dropping of cache entries. A store made by
 * NewUserDB has a database handle and a logger, while the cache may be absent and is tested before
 * use. getUserByID applies CachedUserVisible before it hands out a cached record, and
 * DeactivateUser calls forgetUser once its statement has run.
 */
#include "user/db/user_db.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cache/keys.h"
#include "logger/log.h"

namespace dravik::user::db {

using sqldb::Field;

std::vector<Field> UserFieldTable(bool withPassword) {
  std::vector<Field> fields = {
      {.Name = "user_id", .Table = "users", .CID = "/user/", .Alias = "_cid", .Type = sqldb::FieldInt},
      {.Name = "firstname", .Table = "users", .Alias = "firstname", .Type = sqldb::FieldString},
      {.Name = "lastname", .Table = "users", .Alias = "lastname", .Type = sqldb::FieldString},
      {.Name = "email", .Table = "users", .Alias = "email", .Type = sqldb::FieldString, .Primary = true},
  };
  // Added here and not at the end, because the fields follow the column order, in which the
  // password comes between email and active.
  if (withPassword) fields.push_back({.Name = "password", .Table = "users", .Type = sqldb::FieldString});
  fields.insert(fields.end(), {
                                  {.Name = "active", .Table = "users", .Type = sqldb::FieldBool},
                                  {.Name = "created_on", .Table = "users", .Type = sqldb::FieldTime},
                                  {.Name = "confirmed_on", .Table = "users", .Type = sqldb::FieldTime},
                                  {.Name = "ended_on", .Table = "users", .Type = sqldb::FieldTime},
                                  {.Name = "extended_permissions", .Table = "users", .Type = sqldb::FieldInt},
                                  {.Name = "preferences", .Table = "users", .Type = sqldb::FieldString},
                                  {.Name = "is_account_user", .Table = "users", .Type = sqldb::FieldBool},
                                  {.Name = "account_id", .Table = "user_account_role", .Type = sqldb::FieldInt},
                              });
  return fields;
}

// Filled during static initialization, so initializers at namespace scope in other files cannot
// count on it yet.
const std::vector<Field> userSearchFields = UserFieldTable(false);

// A null logger is replaced here, so log_ is used without a test. A null sql is not caught here
// but in NewUserDB.
UserDB::UserDB(std::shared_ptr<sqldb::SQLDB> sql, std::shared_ptr<cache::MemcacheClient> cache,
               std::shared_ptr<logger::Logger> log)
    : sql_(std::move(sql)), cache_(std::move(cache)), log_(log ? std::move(log) : logger::NullLog()) {}

std::shared_ptr<UserDB> NewUserDB(std::shared_ptr<sqldb::SQLDB> sql, std::shared_ptr<cache::MemcacheClient> cache,
                                  std::shared_ptr<logger::Logger> log) {
  if (!sql) return nullptr;
  return std::make_shared<UserDB>(std::move(sql), std::move(cache), std::move(log));
}

errors::Result<std::unique_ptr<sqldb::SQLTX>> UserDB::BeginTx(const request::Context& ctx,
                                                              const sqldb::TxOptions& options) {
  return sql_->BeginTx(ctx, options);
}

// The account maps are searched by key alone. For a caller in account 7 and a user whose one role
// is in account 3, the record is visible when account 3 lists 7 in AuthAccessFrom. A record
// without roles is settled by the first two tests.
bool CachedUserVisible(const User& user, std::int32_t callerUserID, std::int32_t callerAccountID) {
  if (user.UserID == callerUserID) return true;
  if (user.AuthorizedAccts && user.AuthorizedAccts->contains(callerAccountID)) return true;
  if (!user.Roles) return false;
  if (user.Roles->contains(callerAccountID)) return true;
  return std::any_of(user.Roles->begin(), user.Roles->end(), [&](const auto& entry) {
    const auto& from = entry.second.AuthAccessFrom;
    return std::find(from.begin(), from.end(), callerAccountID) != from.end();
  });
}

// A failed delete is logged as a warning and not returned, since in DeactivateUser the database
// statement has already run by then.
void UserDB::forgetUser(const request::Context& ctx, std::int32_t id, const char* procedure) {
  if (!cache_) return;
  if (auto st = cache_->Delete(ctx, cache::KeyUser(id)); !st) {
    const logger::Data data{{"procedure", procedure}};
    log_->Writef(ctx, logger::LvlWarn, st.error(), &data, "unable to delete cache user: {}", id);
  }
}

}  // namespace dravik::user::db
