// An account user read through its cache record, which this store fills with no expiry of its own
// (a filled entry lives no longer than the cache client allows).
#include <nlohmann/json.hpp>

#include "account/db/account_db.h"
#include "account/db/detail/statements.h"
#include "cache/keys.h"
#include "user/db/user_db.h"

namespace dravik::account::db {
namespace {

// The account store's own table names the password too. Its reads run complete and take nothing
// from it.
const std::vector<sqldb::Field> userSearchFields = user::db::UserFieldTable(true);

constexpr std::string_view kUserColumns =
    "user_id, firstname, lastname, email, password, active::integer, created_on::text, confirmed_on::text, "
    "ended_on::text, extended_permissions, preferences, is_account_user::integer";

// The address is compared in any letter case, as the upsert's conflict target compares it, so
// that a create finds the row it is about to update.
const std::string kUserByEmailSQL =
    fmt::format("SELECT {} FROM users WHERE lower(email) = lower($1) LIMIT 1", kUserColumns);
const std::string kUserByIDSQL = fmt::format("SELECT {} FROM users WHERE user_id = $1 LIMIT 1", kUserColumns);

std::optional<std::uint8_t> flag(const std::optional<std::int32_t>& value) {
  if (!value) return std::nullopt;
  return static_cast<std::uint8_t>(*value != 0 ? 1 : 0);
}

}  // namespace

errors::Result<User> AccountDB::readUser(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id,
                                         const std::optional<std::string>& email) {
  auto q = email ? detail::Complete(db_.get(), tx, kUserByEmailSQL, detail::Args(*email))
                 : detail::Complete(db_.get(), tx, kUserByIDSQL, detail::Args(id));
  q.Fields = userSearchFields;
  auto row = q.QueryRow(ctx);
  if (!row) return std::unexpected(errors::Wrap(row.error(), errors::ErrDatabase, "unable to scan user row"));

  User user;
  std::optional<std::int32_t> active;
  std::optional<std::int32_t> accountUser;
  std::optional<std::string> preferences;
  auto st = (*row)->Scan(&user.UserID, &user.Firstname, &user.Lastname, &user.Email, &user.Password, &active,
                         &user.CreatedOn, &user.ConfirmedOn, &user.EndedOn, &user.ExtendedPermissions, &preferences,
                         &accountUser);
  if (auto ended = errors::Context(ctx)) return std::unexpected(std::move(*ended));
  if (!st) {
    if (sqldb::IsNoRows(st.error())) return std::unexpected(errors::New(errors::ErrNotFound, "user not found"));
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan user row"));
  }
  user.Active = flag(active);
  user.IsAccountUser = flag(accountUser);

  if (preferences && !preferences->empty()) {
    auto decoded = user::db::DecodePreferences(*preferences);
    if (decoded) {
      user.Prefs = std::move(*decoded);
    } else {
      User shown = user;
      shown.Password.reset();
      const logger::Data data{{"user", shown.ToJSON()}, {"preferences", *preferences}};
      log_->Write(ctx, logger::LvlWarn, decoded.error(), &data, "invalid user preferences data in database");
    }
  }
  return user;
}

errors::Result<User> AccountDB::GetUserByID(const request::Context& ctx, sqldb::SQLTX* tx, std::int32_t id,
                                            const std::optional<std::string>& email, bool noCache) {
  const bool byEmail = email && !email->empty();
  const bool useCache = cache_ && !noCache;

  User user;
  std::uint64_t cachedCas = 0;
  if (useCache && !byEmail && id != 0) {
    const std::string key = cache::KeyUser(id);
    // A miss and a failing cache alike leave the database to answer.
    if (auto item = cache_->Get(ctx, key)) {
      if (auto decoded = user::db::DecodeUserRecord(item->Value)) {
        user = User(std::move(*decoded));
        cachedCas = item->casid;
      } else if (auto st = cache_->Delete(ctx, key); !st) {
        return std::unexpected(std::move(st.error()));
      }
    }
  }
  // Claimed before the database is read, in place of a record found without its roles: a write
  // that drops the entry meanwhile ends the claim.
  cache::FillLease lease;
  if (useCache && (user.UserID == 0 || !user.AuthorizedAccts || !user.Roles)) {
    const std::int32_t keyID = user.UserID != 0 ? user.UserID : id;
    // The casid is of the entry under the id argument: an entry naming no user is claimed over too.
    if (keyID != 0) lease = cache_->Lease(ctx, cache::KeyUser(keyID), keyID == id ? cachedCas : 0);
  }

  bool changed = false;
  if (user.UserID == 0) {
    auto read = readUser(ctx, tx, id, byEmail ? email : std::nullopt);
    if (!read) return std::unexpected(std::move(read.error()));
    user = std::move(*read);
    changed = true;
  }

  if (!user.AuthorizedAccts || !user.Roles) {
    auto roles = GetUserRoles(ctx, tx, user.UserID);
    if (!roles) return std::unexpected(std::move(roles.error()));
    user.Roles = std::move(roles->Roles);
    user.AuthorizedAccts = std::move(roles->Authorized);
    changed = true;
  }

  if (changed && useCache) {
    auto text = user::db::EncodeUserRecord(user);
    if (!text) {
      return std::unexpected(errors::Wrap(text.error(), errors::ErrCache, "unable to encode user cache record"));
    }
    cache::Item item{.Key = cache::KeyUser(user.UserID), .Value = std::move(*text), .Expiration = 0};
    // A read by e-mail knew no key to claim before it read: it stores only where nothing is.
    if (lease.Key.empty()) lease = cache::FillLease::Unclaimed(item.Key);
    if (auto st = cache_->Fill(ctx, item, lease); !st) {
      const logger::Data data{{"procedure", "GetUserByID"}};
      log_->Writef(ctx, logger::LvlWarn, st.error(), &data, "unable to cache user: {}", user.UserID);
    }
  }
  return user;
}

}  // namespace dravik::account::db
