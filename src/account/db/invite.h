// An invitation of an e-mail address to join an account with a role.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "errors/errors.h"

namespace dravik::account::db {

struct Invite {
  std::int32_t InviteID = 0;
  std::int32_t InviterID = 0;
  std::int32_t AccountID = 0;
  std::int32_t RoleID = 0;
  std::string RoleName;
  std::string Email;
  std::optional<std::string> InvitedOn;
  std::optional<bool> Active;
  std::optional<std::string> AcceptedOn;
  std::optional<std::string> DeclinedOn;

  errors::Status Validate() const;
};

}  // namespace dravik::account::db
