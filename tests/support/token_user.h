// An API caller seeded straight into a suite's database: an active account whose own user, of the
// same id, holds a role in it with an active API token.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "support/services.h"
#include "toolkit/uuid.h"

namespace dravik::testsupport {

// The account is named and addressed by `name` and its id; answers the token.
inline std::string SeedTokenUser(const TestDatabase& db, int id, int role, std::string_view name = "a") {
  std::string token = toolkit::NewUUID();
  db.Exec(fmt::format(
      "INSERT INTO accounts (account_id, account_name, account_url, status) VALUES ({0}, '{3}{0}', '{3}{0}', 'active');"
      "INSERT INTO users (user_id, email, active, confirmed_on) VALUES ({0}, 'u{0}@example.test', true, now());"
      "INSERT INTO user_account_role (user_id, account_id, role_id) VALUES ({0}, {0}, {1});"
      "INSERT INTO api_auth_tokens (auth_token, account_id, role_id, status, user_id, is_account_token) VALUES"
      " ('{2}', {0}, {1}, 'active', {0}, false);",
      id, role, token, name));
  return token;
}

}  // namespace dravik::testsupport
