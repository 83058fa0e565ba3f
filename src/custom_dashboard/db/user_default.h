// A user's default dashboard in one account, as dashboard_user_defaults keeps it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace dravik::custom_dashboard::db {

struct UserDefault {
  std::int32_t UserID = 0;
  std::int32_t AccountID = 0;
  std::string DashboardUUID{};  // of a custom dashboard, a legacy dashboard or a check
  std::string DashboardType{};  // "custom", "legacy" or "service"

  // The first broken rule as "invalid dashboard_user_default <field>: <value>".
  errors::Status Validate() const;
};

// Whether the text is one of the three kinds of default dashboards.
bool IsDashboardType(std::string_view text);

}  // namespace dravik::custom_dashboard::db
