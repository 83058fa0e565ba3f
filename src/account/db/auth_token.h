// API tokens as the account store reads and writes them. The record is also the value of the
// API-token cache entry "Qorvanta::Wimbo::AuthToken::" followed by the token, which the
// authentication store reads and writes too: both stores share its one codec, each writing its
// own form and reading either.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "auth/db/records.h"
#include "auth/db/token_record.h"

namespace dravik::account::db {

using AuthToken = auth::db::AuthToken;
using Role = auth::db::Role;
using Application = auth::db::Application;
using RawJSON = auth::db::RawJSON;

inline constexpr std::uint32_t AuthTokenVersion = auth::db::AuthTokenVersion;

// Whether the flag marks an account-level token: true, a non-zero number, or a text other than
// "0", "false" and "f" in any letter case (the empty text counts as true).
inline bool IsAccountTokenFlag(const std::optional<RawJSON>& flag) { return auth::db::IsAccountToken(flag); }

// The flag as the database column takes it: a JSON text by its content, any other value by its
// JSON text (true, 1); none for an absent flag or a JSON null.
std::optional<std::string> AccountTokenColumnValue(const std::optional<RawJSON>& flag);

}  // namespace dravik::account::db
