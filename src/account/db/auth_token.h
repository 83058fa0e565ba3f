// API tokens as the account store reads and writes them. The record is also the value of the
// API-token cache entry "Qorvanta::Wimbo::AuthToken::" followed by the token, which the
// authentication store reads and writes too; both stores read either store's form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "errors/errors.h"

namespace dravik::account::db {

// The version of the API-token cache record; older records are read again.
inline constexpr std::uint32_t AuthTokenVersion = 4;

struct Role {
  std::int32_t RoleID = 0;
  std::optional<std::string> RoleName;
  std::optional<std::uint32_t> Permissions;
  std::optional<std::int32_t> AccountID;
};

// A JSON value of a kind other than a boolean, a number or a text, kept as its JSON text.
struct OtherJSON {
  std::string Text;
  bool operator==(const OtherJSON&) const = default;
};
// The account-token flag as the database or a caller gives it.
using FlagValue = std::variant<bool, std::int64_t, double, std::string, OtherJSON>;

struct AuthToken {
  std::int32_t AuthTokenID = 0;
  std::string Token;  // "auth_token": the token itself
  std::int32_t AccountID = 0;
  std::optional<FlagValue> IsAccountToken;
  std::optional<std::int32_t> RoleID;
  std::optional<Role> TokenRole;  // "role"
  std::string Status;
  std::int32_t UserID = 0;
  std::optional<std::string> Salt;
  std::map<std::string, std::string> Apps;
  std::uint32_t Version = 0;
};

struct Application {
  std::string AppName;
};

// Whether the flag marks an account-level token: true, a non-zero number, or a text other than
// "0", "false" and "f" in any letter case (the empty text counts as true).
bool IsAccountTokenFlag(const std::optional<FlagValue>& flag);

// The two writers' forms of the record differ only in absent values: the authentication store
// writes a missing salt as null and a missing role name as "", this store leaves both out.
enum class AuthTokenForm { AccountStore, AuthStore };

// The record as JSON, members in field order, "apps" sorted, "<", ">" and "&" escaped, then a
// newline.
errors::Result<std::string> EncodeAuthToken(const AuthToken& token, AuthTokenForm form = AuthTokenForm::AccountStore);
// What a read of the cache form gives: the members that decoded, and the first failure. A member
// of the wrong kind is left empty and the rest still read, so the caller can judge the record.
struct AuthTokenDecoding {
  AuthToken Token;
  std::optional<errors::Error> Err;
};
// Reads either form; unknown members are ignored and missing ones stay empty.
AuthTokenDecoding DecodeAuthToken(std::string_view text);

// Whether a cached record may be used without reading the database.
bool UsableCachedAuthToken(const AuthToken& token);

}  // namespace dravik::account::db
