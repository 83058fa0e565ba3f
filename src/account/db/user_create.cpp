// Creating an account user: one statement inserts the user, or updates the user of the same address
// in any letter case, and writes its e-mail contact row.
#include <nlohmann/json.hpp>

#include "account/db/account_db.h"
#include "account/db/detail/first_of.h"
#include "account/db/detail/statements.h"
#include "cache/keys.h"

namespace dravik::account::db {
namespace {

// Both rows are written in one statement, and the contact row takes its user id from saved_user,
// so it works alike for a new and an existing user. On a conflict the SET list leaves out
// password, created_on and email: an existing user keeps those, including the stored letter case
// of the address, while the contact row takes the address as given in $3. Adding a column to the
// insert does not update it for existing users unless the SET list names it too.
constexpr std::string_view kUpsertUserSQL = R"(WITH saved_user AS (
  INSERT INTO users (firstname, lastname, email, password, active, created_on, confirmed_on, ended_on,
                     extended_permissions, preferences, is_account_user)
  VALUES ($1, $2, $3, $4, $5, CURRENT_TIMESTAMP, $6::timestamptz, $7::timestamptz, $8, $9, $10)
  ON CONFLICT (lower(email)) DO UPDATE SET
    firstname = EXCLUDED.firstname, lastname = EXCLUDED.lastname, active = EXCLUDED.active,
    confirmed_on = EXCLUDED.confirmed_on, ended_on = EXCLUDED.ended_on,
    extended_permissions = EXCLUDED.extended_permissions, preferences = EXCLUDED.preferences,
    is_account_user = EXCLUDED.is_account_user
  RETURNING user_id
), email_contact AS (
  INSERT INTO user_contact_info (user_id, contact_method, contact_info, last_modified_by, last_modified_on)
  SELECT user_id, 'email', $3::text, user_id, CURRENT_TIMESTAMP FROM saved_user
  ON CONFLICT (user_id, contact_method) DO UPDATE SET
    contact_info = EXCLUDED.contact_info, last_modified_by = EXCLUDED.last_modified_by,
    last_modified_on = CURRENT_TIMESTAMP
  RETURNING user_id
)
SELECT user_id FROM saved_user)";

// An unset flag stays null instead of turning into false.
std::optional<bool> asBool(const std::optional<std::uint8_t>& flag) {
  if (!flag) return std::nullopt;
  return *flag != 0;
}

// Clears the password on a copy, so the record can go into a log entry while the original keeps
// its password.
json::Value withoutPassword(const User& v) {
  User shown = v;
  shown.Password.reset();
  return shown.ToJSON();
}

}  // namespace

// Works on a copy because ValidateCreate fills defaults in place. The stored user, if one is
// found, only supplies values for the merge; the upsert itself decides between insert and update
// by address.
errors::Result<User> AccountDB::CreateUser(const request::Context& ctx, sqldb::SQLTX* tx, const User& given) {
  User v = given;
  if (auto st = v.ValidateCreate(); !st) return std::unexpected(std::move(st.error()));

  User r;
  // Both lookups pass noCache, so the merge starts from the database row and not from a cached
  // one. A given id must exist, and its lookup error ends the call.
  if (v.UserID != 0) {
    auto stored = GetUserByID(ctx, tx, v.UserID, std::nullopt, true);
    if (!stored) return std::unexpected(std::move(stored.error()));
    r = std::move(*stored);
  } else {
    // Without an id, finding no user under the address is the normal case of a new user: r stays
    // empty and the statement inserts.
    auto stored = GetUserByID(ctx, tx, 0, v.Email, true);
    if (stored) {
      r = std::move(*stored);
    } else if (!stored.error().Is(errors::ErrNotFound)) {
      return std::unexpected(std::move(stored.error()));
    }
  }

  std::optional<std::string> storedPrefs;
  if (r.Prefs) {
    auto text = user::db::EncodePreferences(*r.Prefs);
    if (!text) {
      return std::unexpected(
          errors::Wrap(text.error(), errors::ErrInvalidValue, "unable to encode user preferences string"));
    }
    storedPrefs = std::move(*text);
  }
  std::optional<std::string> givenPrefs;
  if (v.Prefs) {
    auto text = user::db::EncodePreferences(*v.Prefs);
    if (!text) {
      return std::unexpected(errors::Wrap(text.error(), errors::ErrInvalidValue, "unable to encode preferences string"));
    }
    givenPrefs = std::move(*text);
  }
  // Given preferences replace the stored ones whole, with no merging of single keys. With neither
  // present, the column gets an empty JSON object instead of null.
  const std::string preferences = givenPrefs ? *givenPrefs : storedPrefs ? *storedPrefs : std::string("{}");

  // The SET list copies the new values over an existing row, nulls included, so the stored ones
  // are offered as second choice for fields such as ConfirmedOn and EndedOn that the caller may
  // leave out. The order of these arguments must match $1 to $10.
  auto q = detail::Complete(
      db_.get(), tx, std::string(kUpsertUserSQL),
      detail::Args(detail::firstOf(v.Firstname, r.Firstname).value_or(""),
                   detail::firstOf(v.Lastname, r.Lastname).value_or(""),
                   detail::firstOf(v.Email, r.Email).value_or(""),
                   detail::firstOf(v.Password, r.Password).value_or(""), true,
                   detail::firstOf(v.ConfirmedOn, r.ConfirmedOn), detail::firstOf(v.EndedOn, r.EndedOn),
                   detail::firstOf(v.ExtendedPermissions, r.ExtendedPermissions), preferences,
                   asBool(detail::firstOf(v.IsAccountUser, r.IsAccountUser))));
  q.Type = sqldb::QueryInsert;
  auto row = q.QueryRow(ctx);
  if (!row) return std::unexpected(errors::Wrap(row.error(), errors::ErrDatabase, "unable to scan user insert result"));
  std::int32_t id = 0;
  // If the context has ended, that is the answer, not the scan error that may merely follow from
  // it.
  if (auto st = (*row)->Scan(&id); !st) {
    if (auto ended = errors::Context(ctx)) return std::unexpected(std::move(*ended));
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan user insert result"));
  }

  if (cache_) {
    // The row is already written here, so a failing cache delete is logged and does not fail the
    // create.
    if (auto st = cache_->Delete(ctx, cache::KeyUser(id)); !st) {
      const logger::Data data{{"procedure", "CreateUser"}, {"user", withoutPassword(v)}};
      log_->Writef(ctx, logger::LvlWarn, st.error(), &data, "unable to delete cache user: {}", id);
    }
  }
  // Reads back through the same transaction, which can see its own uncommitted row, so the answer
  // also carries the database's columns and the user's roles.
  return GetUserByID(ctx, tx, id, std::nullopt, false);
}

}  // namespace dravik::account::db
