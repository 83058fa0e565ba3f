// A user's favorite dashboard as the API shows it: exactly one of "dashboard" (a legacy dashboard,
// "/dashboard/<id>"), "custom_dashboard" ("/custom_dashboard/<uuid>") and
// "service_dashboard_check_uuid" (a bare check UUID), and "user" ("/user/current" in a save).
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "custom_dashboard/db/user_favorite.h"
#include "errors/errors.h"
#include "json/json.h"

namespace dravik::custom_dashboard {

struct UserFavorite {
  std::optional<std::string> Dashboard{};                  // "dashboard"
  std::optional<std::string> CustomDashboard{};            // "custom_dashboard"
  std::optional<std::string> ServiceDashboardCheckUUID{};  // "service_dashboard_check_uuid"
  std::string User{};                                      // "user"

  // Absent targets are left out; "user" is always written.
  json::Value ToJSON() const;
  static std::expected<UserFavorite, std::string> FromJSON(const json::Value& value);
  // The first broken rule, as a validation error.
  errors::Status Validate() const;
};

// Runs Validate; the UUIDs go in canonical form.
errors::Result<db::UserFavorite> userFavoriteToDB(const UserFavorite& favorite);
UserFavorite userFavoriteFromDB(const db::UserFavorite& stored);

}  // namespace dravik::custom_dashboard
