/*
 * Supplies the select list for user reads and turns a scanned row into a User. The list must keep
 * the order in which ScanFrom binds its targets.
 */
#include "user/db/detail/user_columns.h"

#include <fmt/format.h>

namespace dravik::user::db::detail {

// The name goes into the SQL as given, without quoting, so it must already be a valid table name
// or alias.
std::string UserColumnList(std::string_view t) {
  return fmt::format(
      "{0}.user_id, {0}.firstname, {0}.lastname, {0}.email, {0}.password, {0}.active::integer, "
      "{0}.created_on::text, {0}.confirmed_on::text, {0}.ended_on::text, {0}.extended_permissions, "
      "{0}.preferences::text, {0}.is_account_user::integer",
      t);
}

namespace {
// Comparing with zero keeps 256 true, where a bare cast to eight bits would give 0; null stays
// empty.
std::optional<std::uint8_t> flag(const std::optional<std::int32_t>& value) {
  if (!value) return std::nullopt;
  return static_cast<std::uint8_t>(*value != 0 ? 1 : 0);
}
}  // namespace

// Moves text fields out, so the row object is spent afterwards.
errors::Result<User> UserColumns::ToUser() && {
  User user;
  user.UserID = UserID;
  user.Firstname = std::move(Firstname);
  user.Lastname = std::move(Lastname);
  user.Email = std::move(Email);
  user.Password = std::move(Password);
  user.Active = flag(Active);
  user.CreatedOn = std::move(CreatedOn);
  user.ConfirmedOn = std::move(ConfirmedOn);
  user.EndedOn = std::move(EndedOn);
  user.ExtendedPermissions = ExtendedPermissions;
  user.IsAccountUser = flag(IsAccountUser);
  if (Preferences && !Preferences->empty()) {
    auto prefs = DecodePreferences(*Preferences);
    if (!prefs) {
      return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid user preferences data " + *Preferences));
    }
    user.Prefs = std::move(*prefs);
  }
  return user;
}

}  // namespace dravik::user::db::detail
