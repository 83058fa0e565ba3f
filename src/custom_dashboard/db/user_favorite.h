// A user's favorite dashboard: a legacy dashboard (a flag of the user's dashboard_users row), a
// custom dashboard or a service dashboard (a check), the latter two rows of
// custom_dashboard_user_favorites. Exactly one of the three targets is set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "errors/errors.h"

namespace dravik::custom_dashboard::db {

struct UserFavorite {
  std::optional<std::string> CustomDashboardUUID{};
  std::optional<std::string> ServiceDashboardCheckUUID{};
  std::optional<std::int32_t> DashboardID{};
  std::int32_t UserID = 0;

  // The first broken rule, as a validation error.
  errors::Status Validate() const;
};

}  // namespace dravik::custom_dashboard::db
