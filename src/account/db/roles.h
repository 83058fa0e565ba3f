// A user's membership of an account through one role.
#pragma once

#include <cstdint>
#include <string>

#include "errors/errors.h"

namespace dravik::account::db {

struct UserAccountRole {
  std::int32_t UserID = 0;
  std::int32_t AccountID = 0;
  std::int32_t RoleID = 0;
  std::string RoleName;

  errors::Status Validate() const;
};

}  // namespace dravik::account::db
