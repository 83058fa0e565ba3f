// The records the authentication store reads and answers: API tokens with their role and
// applications (also the value of the API-token cache record), the authentication data every
// request JWT is made from, the OAuth2 tokens of an external login, and shared objects by UUID.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace dravik::auth::db {

// A value of any JSON kind, kept as its JSON text ("true", "1", "\"f\""): the account-token flag
// arrives as a boolean from the database but other writers of the cache record may use numbers
// or texts.
struct RawJSON {
  std::string Text;

  static RawJSON Bool(bool value) { return {value ? "true" : "false"}; }
  static RawJSON Int(std::int64_t value) { return {std::to_string(value)}; }
  bool operator==(const RawJSON&) const = default;
};

struct Role {
  std::int32_t RoleID = 0;                   // "role_id"
  std::optional<std::string> RoleName{};     // "role_name"
  std::optional<std::uint32_t> Permissions{};  // "permission_bitmask", left out when absent
  // "account_id", left out when absent; only the account store's records may carry it.
  std::optional<std::int32_t> AccountID{};

  bool operator==(const Role&) const = default;
};

struct Application {
  std::string AppName;  // "app_name"
};

// What a request JWT is made from.
struct AuthData {
  std::int32_t AccountID = 0;  // "account_id"
  std::int32_t UserID = 0;     // "user_id"
  std::int32_t TokenID = 0;    // "token_id"
  std::uint32_t Perm = 0;      // "perm"
  std::string Password{};      // "password": the stored hash; only from the user lookup by id

  bool operator==(const AuthData&) const = default;
};

// One API token with what authentication needs of it; also the API-token cache record.
struct AuthToken {
  std::int32_t AuthTokenID = 0;               // "auth_token_id"
  std::string AuthToken{};                    // "auth_token"
  std::int32_t AccountID = 0;                 // "account_id"
  std::optional<RawJSON> IsAccountToken{};    // "is_account_token", left out when absent
  std::optional<std::int32_t> RoleID{};       // "role_id", left out when absent
  std::optional<db::Role> Role{};             // "role", left out when absent
  std::string Status{};                       // "token_status", left out when empty
  std::int32_t UserID = 0;                    // "user_id"
  std::optional<std::string> Salt{};          // "salt"
  std::map<std::string, std::string> Apps{};  // "apps", left out when empty
  std::uint32_t Version = 0;                  // "_VERSION", left out when 0

  // The token's authentication data: its account, user and row id, and its role's bits (0 without
  // a role or without bits).
  db::AuthData AuthData() const;
  bool operator==(const db::AuthToken&) const = default;
};

struct OAuth2Tokens {
  std::string AccessToken;
  std::string RefreshToken;
};

// A shared object read by UUID: its stored JSON document and its account.
struct SharedObject {
  std::string UUID;
  std::string JSON;
  std::int32_t AccountID = 0;
};
using Dashboard = SharedObject;
using Graph = SharedObject;
using Worksheet = SharedObject;

}  // namespace dravik::auth::db
