// A user's default dashboard as the API shows it. In a save, "user" may be "/user/current".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "custom_dashboard/db/user_default.h"
#include "errors/errors.h"
#include "json/json.h"

namespace dravik::custom_dashboard {

inline constexpr std::string_view kUserPrefix = "/user/";
inline constexpr std::string_view kCurrentUser = "/user/current";

struct UserDefault {
  std::string User{};           // "user", "/user/<id>"
  std::string DashboardUUID{};  // "dashboard_uuid"
  std::string DashboardType{};  // "dashboard_type": "custom", "legacy" or "service"

  json::Value ToJSON() const;
  static std::expected<UserDefault, std::string> FromJSON(const json::Value& value);
  // The first broken rule, as "invalid dashboard_user_default <field>: <value>".
  errors::Status Validate() const;
};

// The stored record in the given account (the request's); the UUID goes as given.
errors::Result<db::UserDefault> userDefaultToDB(const UserDefault& userDefault, std::int32_t accountID);
UserDefault userDefaultFromDB(const db::UserDefault& stored);

// The id of a "/user/<id>" text: at least 6 characters, the prefix, and a signed 32-bit decimal
// number with an optional sign; none otherwise.
std::optional<std::int32_t> UserIDOf(std::string_view user);

}  // namespace dravik::custom_dashboard
