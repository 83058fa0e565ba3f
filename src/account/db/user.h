// The user as the account store writes and reads it: the shared user record (its JSON form is the
// user cache record under "Qorvanta::User::" and the id), with the creation rules of an account's
// own user. The account store never stamps a version on it, and its cache entries never expire.
#pragma once

#include <cstdint>
#include <utility>

#include "errors/errors.h"
#include "user/db/store.h"
#include "user/db/user_record.h"

namespace dravik::account::db {

using UserAccount = user::db::UserAccount;
using UserPreferences = user::db::Preferences;
using AuthorizedAccounts = user::db::AuthorizedAccounts;
using AccountRoles = user::db::AccountRoles;

struct User : user::db::User {
  User() = default;
  explicit User(user::db::User base) : user::db::User(std::move(base)) {}

  // First name, last name and e-mail must be given (in that order); then a missing password
  // becomes the empty text, a missing active flag 1 and a missing account-user flag 0, and the
  // record's own rules run.
  errors::Status ValidateCreate();
};

// A user's roles by account, and the accounts the user reaches through implicit access (values 1):
// the user store's own, which reads them for both stores.
using UserRoles = user::UserRoles;

}  // namespace dravik::account::db
