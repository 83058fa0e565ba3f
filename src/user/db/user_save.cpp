// Saving a user: the users row, its contact rows and its external services land together in one
// statement of data-modifying common table expressions, so a failure leaves all of them as they
// were. A non-empty list of contact methods (or of services) replaces the user's rows of that
// table; an empty list leaves them alone.
#include "request/accessors.h"
#include "sqldb/query.h"
#include "sqldb/row_lock.h"
#include "user/db/user_db.h"

namespace dravik::user::db {
namespace {

// Each insert waits for its delete (it reads the delete's count), so the new rows never meet the
// rows they replace.
constexpr std::string_view kUpdateUserSQL = R"(WITH saved AS (
  UPDATE users SET firstname = $2, lastname = $3, email = $4, password = $5, active = $6::boolean,
         confirmed_on = $7::timestamptz, ended_on = $8::timestamptz, extended_permissions = $9::smallint,
         preferences = $10, is_account_user = ($11::integer <> 0)
  WHERE user_id = $1::integer
  RETURNING user_id
), removed_contacts AS (
  DELETE FROM user_contact_info
  WHERE user_id IN (SELECT user_id FROM saved) AND cardinality($12::text[]) > 0
  RETURNING 1
), added_contacts AS (
  INSERT INTO user_contact_info (user_id, contact_method, contact_info, last_modified_by, last_modified_on)
  SELECT saved.user_id, c.method, c.info, $14::integer, CURRENT_TIMESTAMP
  FROM saved, unnest($12::text[], $13::text[]) AS c(method, info)
  WHERE (SELECT count(*) FROM removed_contacts) >= 0
), removed_services AS (
  DELETE FROM user_external_services
  WHERE user_id IN (SELECT user_id FROM saved) AND cardinality($15::text[]) > 0
  RETURNING 1
), added_services AS (
  INSERT INTO user_external_services (user_id, service_name, service_id, last_modified_on)
  SELECT saved.user_id, s.name, s.id, CURRENT_TIMESTAMP
  FROM saved, unnest($15::text[], $16::text[]) AS s(name, id)
  WHERE (SELECT count(*) FROM removed_services) >= 0
)
SELECT user_id FROM saved)";

constexpr std::string_view kInsertUserSQL = R"(WITH saved AS (
  INSERT INTO users (firstname, lastname, email, password, active, created_on, confirmed_on, ended_on,
                     extended_permissions, preferences, is_account_user)
  VALUES ($1, $2, $3, $4, $5::boolean, CURRENT_TIMESTAMP, $6::timestamptz, $7::timestamptz, $8::smallint, $9,
          ($10::integer <> 0))
  RETURNING user_id
), added_contacts AS (
  INSERT INTO user_contact_info (user_id, contact_method, contact_info, last_modified_by, last_modified_on)
  SELECT saved.user_id, c.method, c.info, $13::integer, CURRENT_TIMESTAMP
  FROM saved, unnest($11::text[], $12::text[]) AS c(method, info)
), added_services AS (
  INSERT INTO user_external_services (user_id, service_name, service_id, last_modified_on)
  SELECT saved.user_id, s.name, s.id, CURRENT_TIMESTAMP
  FROM saved, unnest($14::text[], $15::text[]) AS s(name, id)
)
SELECT user_id FROM saved)";

template <class T>
std::optional<T> firstOf(const std::optional<T>& wanted, const std::optional<T>& stored) {
  return wanted ? wanted : stored;
}

}  // namespace

errors::Result<User> UserDB::SaveUser(const request::Context& ctx, sqldb::SQLTX* tx, const User& v,
                                      const std::vector<UserContactInfo>& contacts) {
  auto caller = request::ContextUserID(ctx);
  if (!caller) {
    return std::unexpected(errors::Wrap(caller.error(), errors::ErrForbidden, "unable to get user id from context"));
  }
  if (auto st = v.Validate(); !st) return std::unexpected(st.error());

  const bool update = v.UserID != 0;
  auto saved = sqldb::InTransaction<std::int32_t>(ctx, *sql_, tx, [&](sqldb::SQLTX* own) -> errors::Result<std::int32_t> {
    std::optional<User> stored;
    if (v.UserID != 0) {
      // The merge starts from the row as the database holds it, never a cached copy, and holds it
      // until the commit: another save of the user under way commits first and is merged with.
      auto locked = sqldb::LockRow(ctx, own, "SELECT user_id FROM users WHERE user_id = $1 FOR UPDATE",
                                   {std::int64_t{v.UserID}}, "invalid user lock query");
      if (!locked) return std::unexpected(locked.error());
      auto found = readUser(ctx, own, v.UserID, Lookup::Visible);
      if (!found) return std::unexpected(found.error());
      stored = std::move(*found);
    }
    const User empty;
    const User& r = stored ? *stored : empty;

    std::optional<std::string> storedPrefs;
    if (r.Prefs) {
      auto text = EncodePreferences(*r.Prefs);
      if (!text) {
        return std::unexpected(
            errors::Wrap(text.error(), errors::ErrInvalidValue, "unable to encode user preferences string"));
      }
      storedPrefs = std::move(*text);
    }
    std::optional<std::string> wantedPrefs;
    if (v.Prefs) {
      auto text = EncodePreferences(*v.Prefs);
      if (!text) {
        return std::unexpected(errors::Wrap(text.error(), errors::ErrInvalidValue, "unable to encode preferences string"));
      }
      wantedPrefs = std::move(*text);
    }
    const std::string prefs = wantedPrefs ? *wantedPrefs : storedPrefs ? *storedPrefs : std::string("{}");

    std::vector<std::string> methods, infos, services, serviceIDs;
    for (const auto& contact : contacts) {
      if (auto st = contact.Validate(); !st) return std::unexpected(st.error());
      if (contact.ContactMethod == kExternalServiceVictorOps) {
        services.push_back(contact.ContactMethod);
        serviceIDs.push_back(contact.ContactInfo);
      } else {
        methods.push_back(contact.ContactMethod);
        infos.push_back(contact.ContactInfo);
      }
    }

    const std::string firstname = firstOf(v.Firstname, r.Firstname).value_or("");
    const std::string lastname = firstOf(v.Lastname, r.Lastname).value_or("");
    const std::string email = firstOf(v.Email, r.Email).value_or("");
    const std::string password = firstOf(v.Password, r.Password).value_or("");
    const auto confirmedOn = firstOf(v.ConfirmedOn, r.ConfirmedOn);
    const auto endedOn = firstOf(v.EndedOn, r.EndedOn);
    const auto extendedPermissions = firstOf(v.ExtendedPermissions, r.ExtendedPermissions);
    const auto isAccountUser = firstOf(v.IsAccountUser, r.IsAccountUser);
    // Every save makes the user active again.
    constexpr bool active = true;

    if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
    sqldb::Query q{.DB = sql_.get(), .Tx = own};
    if (stored) {
      q.Base = std::string(kUpdateUserSQL);
      q.Type = sqldb::QueryUpdate;
      q.Params = {sqldb::ToParam(stored->UserID), firstname, lastname, email, password, active,
                  sqldb::ToParam(confirmedOn), sqldb::ToParam(endedOn), sqldb::ToParam(extendedPermissions), prefs,
                  sqldb::ToParam(isAccountUser), methods, infos, sqldb::ToParam(*caller), services, serviceIDs};
    } else {
      q.Base = std::string(kInsertUserSQL);
      q.Type = sqldb::QueryInsert;
      q.Params = {firstname, lastname, email, password, active, sqldb::ToParam(confirmedOn), sqldb::ToParam(endedOn),
                  sqldb::ToParam(extendedPermissions), prefs, sqldb::ToParam(isAccountUser), methods, infos,
                  sqldb::ToParam(*caller), services, serviceIDs};
    }
    q.Count = static_cast<std::int64_t>(q.Params.size());
    auto row = q.QueryRow(ctx);
    if (!row) return std::unexpected(errors::Wrap(row.error(), errors::ErrInvalidValue, "invalid user save query"));
    if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
    std::int32_t savedID = 0;
    if (auto st = (*row)->Scan(&savedID); !st) {
      return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan user save result"));
    }
    return savedID;
  });
  if (!saved) return std::unexpected(saved.error());
  const std::int32_t savedID = *saved;

  forgetUser(ctx, savedID, "SaveUser");
  // A user this caller has just inserted has no role link yet, so the visibility rule would hide
  // it from its own creator: it is read back by its id alone.
  return getUserByID(ctx, tx, savedID, update ? Lookup::Visible : Lookup::Inserted);
}

}  // namespace dravik::user::db
