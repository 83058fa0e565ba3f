// The answer of every authenticating operation: the request JWT and the ids it carries.
#pragma once

#include <cstdint>
#include <string>

namespace dravik::auth {

struct Authentication {
  std::string JWT;
  std::int32_t AccountID = 0;
  std::int32_t UserID = 0;
  std::int32_t TokenID = 0;
};

}  // namespace dravik::auth
