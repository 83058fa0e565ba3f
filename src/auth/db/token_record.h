// The API-token cache record "Qorvanta::Wimbo::AuthToken::<token>": the JSON of an AuthToken and
// a line feed. The authentication store and the account store both write and read it, each in its
// own form (TokenRecordForm); either reads both forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/db/records.h"

namespace dravik::auth::db {

// The record version; records below it are passed over.
inline constexpr std::uint32_t AuthTokenVersion = 4;

// How one writer spells the optional members.
struct TokenRecordForm {
  bool OmitAbsentSalt = false;      // true: no "salt" member when absent; false: "salt":null
  bool OmitAbsentRoleName = false;  // true: no "role_name" when absent; false: "role_name":""
};
// The authentication store's form.
inline constexpr TokenRecordForm AuthStoreForm{false, false};
// The account store's form.
inline constexpr TokenRecordForm AccountStoreForm{true, true};

// The cache key of a token.
std::string TokenRecordKey(std::string_view token);

// The record's value: members in declared order, "apps" sorted by name, "<", ">" and "&"
// escaped inside texts, a line feed after the object.
std::string EncodeTokenRecord(const AuthToken& token, TokenRecordForm form = AuthStoreForm);

// What a reader made of a cached value: every member that decoded, and the first failure (a text
// that is no JSON object, or a member of the wrong kind). Unknown members are ignored and missing
// ones stay empty.
struct DecodedTokenRecord {
  AuthToken Record;
  std::optional<std::string> Error;
};
DecodedTokenRecord DecodeTokenRecord(std::string_view value);

// Whether a reader may use the record without reading the database: token and user ids set, a
// role id, a role with permission bits, and a version of at least AuthTokenVersion.
bool ValidTokenRecord(const AuthToken& token);

// The account-token test: a boolean by its value; a number when not 0; a text unless it is "0",
// "false" or "f" in any case; absent, null and any other kind are false.
bool IsAccountToken(const std::optional<RawJSON>& flag);

}  // namespace dravik::auth::db
