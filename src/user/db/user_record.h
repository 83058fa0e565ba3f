// The stored user record and its JSON form. The JSON form is also the user's cache record
// ("Qorvanta::User::<id>"), which the user store and the account store both write and read, so
// both go through the one codec here: keys in the record's order, "user_id" always written, the
// other keys left out when absent (maps: when empty), account ids as decimal-string keys, "<", ">"
// and "&" escaped and a line feed after the object.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <nlohmann/json.hpp>

#include "errors/errors.h"
#include "json/json.h"

namespace dravik::user::db {

// One role the user holds in an account.
struct Role {
  std::int32_t RoleID = 0;                   // "role_id", always written
  std::optional<std::string> RoleName{};       // "role_name"
  std::optional<std::uint32_t> Permissions{};  // "permission_bitmask"
  std::optional<std::int32_t> AccountID{};     // "account_id"

  json::Value ToJSON() const;
  static errors::Result<Role> FromJSON(const json::Value& value);
};

// One account in which the user holds roles.
struct UserAccount {
  std::optional<std::string> AccountName{};  // "account_name"
  std::optional<std::string> AccountURL{};   // "account_url"
  std::vector<std::int32_t> AuthAccessFrom{};  // "authorized_access_from_accounts"
  std::vector<std::int32_t> AuthAccessTo{};    // "authorized_access_to_accounts"
  std::vector<Role> Roles{};                   // "roles", always written

  json::Value ToJSON() const;
  static errors::Result<UserAccount> FromJSON(const json::Value& value);
};

using Preferences = std::map<std::string, json::Value>;
using AuthorizedAccounts = std::map<std::int32_t, std::uint8_t>;
using AccountRoles = std::map<std::int32_t, UserAccount>;

// The stored user. An absent map (nullopt) differs from an empty one: readers fill the role maps
// only when they are absent.
struct User {
  std::int32_t UserID = 0;                            // "user_id"
  std::optional<std::string> Firstname{};               // "firstname"
  std::optional<std::string> Lastname{};                // "lastname"
  std::optional<std::string> Email{};                   // "email"
  std::optional<std::string> Password{};                // "password": the stored hash, passed through
  std::optional<std::uint8_t> Active{};                 // "active", 0 or 1
  std::optional<std::string> CreatedOn{};               // "created_on"
  std::optional<std::string> ConfirmedOn{};             // "confirmed_on"
  std::optional<std::string> EndedOn{};                 // "ended_on"
  std::optional<std::int16_t> ExtendedPermissions{};    // "extended_permissions"
  std::optional<Preferences> Prefs{};                   // "preferences"
  std::optional<std::uint8_t> IsAccountUser{};          // "is_account_user", 0 or 1
  std::optional<AuthorizedAccounts> AuthorizedAccts{};  // "authorized_accounts", values always 1
  std::optional<AccountRoles> Roles{};                  // "roles"
  std::optional<std::uint32_t> Version{};               // "VERSION"

  json::Value ToJSON() const;
  static errors::Result<User> FromJSON(const json::Value& value);

  // A user id below 0, or an e-mail that is not one RFC 5322 mailbox, is "InvalidValue".
  errors::Status Validate() const;
};

// The cache entry's value: the JSON text with HTML characters escaped and a final line feed.
errors::Result<std::string> EncodeUserRecord(const User& user);
// Reads a cache entry's value; anything that is not one JSON object of the record's shape fails.
errors::Result<User> DecodeUserRecord(std::string_view text);

// The JSON text of a preferences map as it is stored in users.preferences (keys sorted at every
// level, HTML characters escaped).
errors::Result<std::string> EncodePreferences(const Preferences& prefs);
// Reads users.preferences: a JSON object, or "null" for none.
errors::Result<std::optional<Preferences>> DecodePreferences(std::string_view text);

}  // namespace dravik::user::db
