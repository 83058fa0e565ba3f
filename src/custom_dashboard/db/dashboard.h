// A custom dashboard as custom_dashboards keeps it: a titled page of widgets of one account.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "errors/errors.h"

namespace dravik::custom_dashboard::db {

struct CustomDashboard {
  std::string CustomDashboardUUID{};  // canonical; empty before the first save
  std::optional<std::int32_t> AccountID{};
  std::optional<std::string> Title{};
  std::optional<std::int32_t> CreatedBy{};
  std::optional<std::int64_t> CreatedOn{};  // Unix seconds
  std::optional<std::int32_t> LastModifiedBy{};
  std::optional<std::int64_t> LastModifiedOn{};  // Unix seconds
  std::optional<bool> IsActive{};
  std::optional<bool> IsPrivate{};
  std::optional<std::string> Tabs{};     // opaque, stored and returned unchanged
  std::optional<std::string> Options{};  // opaque, stored and returned unchanged

  // The first broken rule as "invalid custom_dashboard <field>: <value>".
  errors::Status Validate() const;
};

}  // namespace dravik::custom_dashboard::db
