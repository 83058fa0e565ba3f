/*
 * Fills the missing defaults of a new account user in place before the shared record rules check
 * it.
 */
#include <nlohmann/json.hpp>

#include "account/db/user.h"

namespace dravik::account::db {

// Only null is refused here; an empty name goes on to Validate().
errors::Status User::ValidateCreate() {
  if (!Firstname) return std::unexpected(errors::Validation("user", "firstname", "must not be null"));
  if (!Lastname) return std::unexpected(errors::Validation("user", "lastname", "must not be null"));
  if (!Email) return std::unexpected(errors::Validation("user", "email", "must not be null"));
  if (!Password) Password = std::string();
  if (!Active) Active = 1;
  if (!IsAccountUser) IsAccountUser = 0;
  return Validate();
}

}  // namespace dravik::account::db
