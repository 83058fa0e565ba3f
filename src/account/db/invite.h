// An invitation of an e-mail address to join an account with a role.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "errors/errors.h"
#include "request/fields.h"

namespace dravik::account::db {

struct Invite {
  std::int32_t InviteID = 0;
  std::int32_t InviterID = 0;
  std::int32_t AccountID = 0;
  std::int32_t RoleID = 0;
  std::string RoleName;
  std::string Email;
  request::FieldTime InvitedOn;  // Unix seconds; not valid when NULL
  std::optional<bool> Active;
  request::FieldTime AcceptedOn;
  request::FieldTime DeclinedOn;

  errors::Status Validate() const;
};

}  // namespace dravik::account::db
