// One user through its cache record: a cached record is judged by the accounts it names, a user
// read from the database by its role links; either is completed with its roles when it lacks
// them and then written back to the cache.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cache/keys.h"
#include "request/accessors.h"
#include "sqldb/query.h"
#include "user/db/detail/user_columns.h"
#include "user/db/user_db.h"

namespace dravik::user::db {
namespace {

const std::string kVisibleUserSQL = fmt::format(
    "SELECT {} FROM users LEFT JOIN user_account_role ON users.user_id = user_account_role.user_id "
    "WHERE (users.user_id = $1 OR user_account_role.account_id = $2) AND users.user_id = $3 LIMIT 1",
    detail::UserColumnList("users"));

const std::string kUserSQL =
    fmt::format("SELECT {} FROM users WHERE users.user_id = $1 LIMIT 1", detail::UserColumnList("users"));

errors::Error userNotFound() { return errors::New(errors::ErrNotFound, "user not found"); }

}  // namespace

errors::Result<User> UserDB::GetUserByID(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id) {
  return getUserByID(ctx, tx, id, Lookup::Visible);
}

errors::Result<std::optional<User>> UserDB::cachedUser(const request::Context& ctx, std::int32_t id,
                                                      std::uint64_t& casid) {
  const std::string key = cache::KeyUser(id);
  auto item = cache_->Get(ctx, key);
  if (!item) return std::optional<User>();  // a miss and a failing cache alike: read the database
  auto user = DecodeUserRecord(item->Value);
  if (!user) {
    if (auto st = cache_->Delete(ctx, key); !st) return std::unexpected(st.error());
    return std::optional<User>();
  }
  casid = item->casid;
  return std::optional<User>(std::move(*user));
}

errors::Result<User> UserDB::readUser(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id,
                                      Lookup lookup) {
  sqldb::Query q{.DB = sql_.get(), .Tx = tx};
  if (lookup == Lookup::Visible) {
    auto caller = request::ContextUserID(ctx);
    if (!caller) return std::unexpected(caller.error());
    const std::int32_t account = request::ContextAccountID(ctx).value_or(0);
    q.SQL = kVisibleUserSQL;
    q.Params = {std::int64_t{*caller}, std::int64_t{account}, std::int64_t{id}};
  } else {
    q.SQL = kUserSQL;
    q.Params = {std::int64_t{id}};
  }
  q.Count = static_cast<std::int64_t>(q.Params.size());
  auto row = q.QueryRow(ctx);
  if (!row) return std::unexpected(errors::Wrap(row.error(), errors::ErrInvalidValue, "invalid user ID search query"));
  if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
  detail::UserColumns columns;
  if (auto st = columns.ScanFrom(**row); !st) {
    if (sqldb::IsNoRows(st.error())) return std::unexpected(userNotFound());
    if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan user by ID row"));
  }
  return std::move(columns).ToUser();
}

errors::Result<User> UserDB::getUserByID(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id,
                                         Lookup lookup) {
  auto caller = request::ContextUserID(ctx);
  if (!caller) return std::unexpected(caller.error());
  const std::int32_t account = request::ContextAccountID(ctx).value_or(0);

  std::optional<User> user;
  std::uint64_t cachedCas = 0;
  if (cache_ && lookup == Lookup::Visible) {
    auto cached = cachedUser(ctx, id, cachedCas);
    if (!cached) return std::unexpected(cached.error());
    // A record without a user id tells nothing about the user: it is read afresh.
    if (*cached && (*cached)->UserID != 0) {
      if (!CachedUserVisible(**cached, *caller, account)) return std::unexpected(userNotFound());
      user = std::move(*cached);
    }
  }
  // Claimed before the database is read, in place of a record found without its roles: a write
  // that drops the entry meanwhile ends the claim.
  cache::FillLease lease;
  if (cache_ && (!user || !user->AuthorizedAccts || !user->Roles)) {
    lease = cache_->Lease(ctx, cache::KeyUser(user ? user->UserID : id), cachedCas);
  }

  bool changed = false;
  if (!user) {
    auto read = readUser(ctx, tx, id, lookup);
    if (!read) return std::unexpected(read.error());
    user = std::move(*read);
    changed = true;
  }
  if (!user->AuthorizedAccts || !user->Roles) {
    auto roles = GetUserRoles(ctx, tx, user->UserID);
    if (!roles) return std::unexpected(roles.error());
    user->Roles = std::move(roles->Roles);
    user->AuthorizedAccts = std::move(roles->Authorized);
    changed = true;
  }

  if (changed && cache_) {
    auto text = EncodeUserRecord(*user);
    if (!text) {
      return std::unexpected(errors::Wrap(text.error(), errors::ErrCache, "unable to encode user cache record"));
    }
    cache::Item item{.Key = cache::KeyUser(user->UserID), .Value = std::move(*text), .Expiration = kUserCacheExpiration};
    if (auto st = cache_->Fill(ctx, item, lease); !st) {
      const logger::Data data{{"procedure", "GetUserByID"}};
      log_->Writef(ctx, logger::LvlWarn, st.error(), &data, "unable to cache user: {}", user->UserID);
    }
  }
  return std::move(*user);
}

}  // namespace dravik::user::db
