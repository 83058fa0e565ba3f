// The API records of user defaults and favorites and their conversions.
#include <nlohmann/json.hpp>

#include "custom_dashboard/db/uuid_text.h"
#include "custom_dashboard/detail/json_members.h"
#include "custom_dashboard/user_default.h"
#include "custom_dashboard/user_favorite.h"
#include "custom_dashboard/widget.h"
#include "toolkit/parse_number.h"

namespace dravik::custom_dashboard {
namespace {

// UserFavorite::Validate and userFavoriteToDB both take this off with withoutFirst before they
// parse the number, so the two agree on which texts name a legacy dashboard.
constexpr std::string_view kLegacyPrefix = "/dashboard/";

// Removes the first occurrence of the prefix and gives a text without it back unchanged. With
// kLegacyPrefix, "/dashboard/42" and "42" both become "42".
std::string withoutFirst(std::string text, std::string_view prefix) {
  if (auto at = text.find(prefix); at != std::string::npos) text.erase(at, prefix.size());
  return text;
}

// The value is a template parameter so that a caller can pass either the refused text or a phrase
// that goes on from the field name.
template <class T>
errors::Status refuse(std::string_view object, std::string_view field, const T& value) {
  return std::unexpected(errors::Validation(object, field, value));
}

}  // namespace

std::optional<std::int32_t> UserIDOf(std::string_view user) {
  // The prefix is itself 6 characters, so "/user/" alone passes this test and leaves an empty text
  // to the number parser. "/user/17" gives 17. "/user/current" leaves "current", which is no
  // number, so a caller has to put the real id in its place before Validate or a conversion runs.
  if (user.size() < 6 || !user.starts_with(kUserPrefix)) return std::nullopt;
  return toolkit::ParseDecimalInt32(user.substr(kUserPrefix.size()));
}

json::Value UserDefault::ToJSON() const {
  json::Value out = json::Value::object();
  out["user"] = User;
  out["dashboard_uuid"] = DashboardUUID;
  out["dashboard_type"] = DashboardType;
  return out;
}

std::expected<UserDefault, std::string> UserDefault::FromJSON(const json::Value& value) {
  // A JSON null is no failure here: it gives a record of empty texts, which Validate then refuses
  // at "user".
  if (value.is_null()) return UserDefault{};
  if (!value.is_object()) return std::unexpected(detail::NotAnObject(value, "user default"));
  std::optional<std::string> user, uuid, type;
  std::string failure;
  // The chain stops at the first member that cannot be read, so the failure text is about that
  // member.
  if (!detail::ReadString(value, "user", user, failure) || !detail::ReadString(value, "dashboard_uuid", uuid, failure) ||
      !detail::ReadString(value, "dashboard_type", type, failure)) {
    return std::unexpected(failure);
  }
  return UserDefault{user.value_or(""), uuid.value_or(""), type.value_or("")};
}

errors::Status UserDefault::Validate() const {
  constexpr std::string_view kObject = "dashboard_user_default";
  // The checks run in the order user, UUID, type, and only the first broken one is reported.
  if (!UserIDOf(User)) return refuse(kObject, "user", User);
  if (!db::IsUUID(DashboardUUID)) return refuse(kObject, "dashboard_uuid", DashboardUUID);
  if (!db::IsDashboardType(DashboardType)) return refuse(kObject, "dashboard_type", DashboardType);
  return {};
}

errors::Result<db::UserDefault> userDefaultToDB(const UserDefault& d, std::int32_t accountID) {
  if (auto st = d.Validate(); !st) return std::unexpected(st.error());
  // Validate gives a status and not the parsed id, so the text is parsed a second time to get the
  // number.
  auto user = UserIDOf(d.User);
  if (!user) return std::unexpected(errors::Validation("dashboard_user_default", "user", d.User));
  return db::UserDefault{.UserID = *user, .AccountID = accountID, .DashboardUUID = d.DashboardUUID,
                         .DashboardType = d.DashboardType};
}

// Writes the user in the form UserIDOf reads, so an id survives the round trip: 17 becomes
// "/user/17" and is read as 17 again.
UserDefault userDefaultFromDB(const db::UserDefault& s) {
  return UserDefault{fmt::format("/user/{}", s.UserID), s.DashboardUUID, s.DashboardType};
}

json::Value UserFavorite::ToJSON() const {
  json::Value out = json::Value::object();
  if (Dashboard) out["dashboard"] = *Dashboard;
  if (CustomDashboard) out["custom_dashboard"] = *CustomDashboard;
  if (ServiceDashboardCheckUUID) out["service_dashboard_check_uuid"] = *ServiceDashboardCheckUUID;
  out["user"] = User;
  return out;
}

std::expected<UserFavorite, std::string> UserFavorite::FromJSON(const json::Value& value) {
  if (value.is_null()) return UserFavorite{};
  if (!value.is_object()) return std::unexpected(detail::NotAnObject(value, "user favorite"));
  UserFavorite f;
  std::optional<std::string> user;
  std::string failure;
  // The three targets are read straight into their optionals, because Validate tells a target that
  // is not given from one given as an empty text. "user" is a plain string in the record and goes
  // through a local optional.
  if (!detail::ReadString(value, "dashboard", f.Dashboard, failure) ||
      !detail::ReadString(value, "custom_dashboard", f.CustomDashboard, failure) ||
      !detail::ReadString(value, "service_dashboard_check_uuid", f.ServiceDashboardCheckUUID, failure) ||
      !detail::ReadString(value, "user", user, failure)) {
    return std::unexpected(failure);
  }
  f.User = user.value_or("");
  return f;
}

errors::Status UserFavorite::Validate() const {
  constexpr std::string_view kObject = "user_favorite";
  constexpr std::string_view kPairObject = "custom_dashboard_user_favorite";
  // The number of targets is checked in steps: none at all is refused here, and each pair is
  // refused below once the first of the two has proved well formed. A malformed "custom_dashboard"
  // next to a "dashboard" is therefore reported for its own text and not as a pair.
  if (!Dashboard && !CustomDashboard && !ServiceDashboardCheckUUID) {
    return refuse(kObject, "custom_dashboard", "and service_dashboard_check_uuid and dashboard cannot all be null");
  }
  if (CustomDashboard) {
    // Unlike the legacy target, this one must start with its prefix, so the substr below begins
    // exactly at the UUID.
    if (CustomDashboard->size() < kDashboardPrefix.size() || !CustomDashboard->starts_with(kDashboardPrefix)) {
      return refuse(kObject, "custom_dashboard", *CustomDashboard);
    }
    if (!db::IsUUID(CustomDashboard->substr(kDashboardPrefix.size()))) {
      return refuse(kObject, "custom_dashboard", *CustomDashboard);
    }
    if (Dashboard) return refuse(kPairObject, "dashboard", "and custom_dashboard must not both be set");
    if (ServiceDashboardCheckUUID) {
      return refuse(kPairObject, "service_dashboard_check_uuid", "and custom_dashboard must not both be set");
    }
  }
  // With a custom dashboard set, the block above has already refused this target, so only the pair
  // with the check UUID is left to test.
  if (Dashboard) {
    if (!toolkit::ParseDecimalInt32(withoutFirst(*Dashboard, kLegacyPrefix))) return refuse(kObject, "dashboard", *Dashboard);
    if (ServiceDashboardCheckUUID) {
      return refuse(kPairObject, "service_dashboard_check_uuid", "and dashboard must not both be set");
    }
  }
  // When a check UUID gets this far it is the only target, as every pair has been refused above.
  if (ServiceDashboardCheckUUID && !db::IsUUID(*ServiceDashboardCheckUUID)) {
    return refuse(kObject, "service_dashboard_check_uuid", *ServiceDashboardCheckUUID);
  }
  // The user comes last, so a record with a bad target and a bad user is reported for its target.
  if (!UserIDOf(User)) return refuse(kObject, "user", User);
  return {};
}

// After Validate, exactly one of the three target blocks below runs, so the stored record names
// one target and leaves the other two unset. The texts are parsed again because Validate hands
// back no parsed values.
errors::Result<db::UserFavorite> userFavoriteToDB(const UserFavorite& f) {
  if (auto st = f.Validate(); !st) return std::unexpected(st.error());
  db::UserFavorite out;
  if (f.Dashboard) {
    auto id = toolkit::ParseDecimalInt32(withoutFirst(*f.Dashboard, kLegacyPrefix));
    if (!id) return std::unexpected(errors::Validation("user_favorite", "dashboard", *f.Dashboard));
    out.DashboardID = *id;
  }
  if (f.CustomDashboard) {
    // The canonical form makes different spellings of one UUID end up as the same stored text.
    auto uuid = db::CanonicalUUID(f.CustomDashboard->substr(kDashboardPrefix.size()));
    if (!uuid) return std::unexpected(errors::Validation("user_favorite", "custom_dashboard", *f.CustomDashboard));
    out.CustomDashboardUUID = std::move(*uuid);
  }
  if (f.ServiceDashboardCheckUUID) {
    auto uuid = db::CanonicalUUID(*f.ServiceDashboardCheckUUID);
    if (!uuid) {
      return std::unexpected(
          errors::Validation("user_favorite", "service_dashboard_check_uuid", *f.ServiceDashboardCheckUUID));
    }
    out.ServiceDashboardCheckUUID = std::move(*uuid);
  }
  auto user = UserIDOf(f.User);
  if (!user) return std::unexpected(errors::Validation("user_favorite", "user", f.User));
  out.UserID = *user;
  return out;
}

// Puts back the prefixes that userFavoriteToDB takes off: a stored dashboard id 42 becomes
// "/dashboard/42". Each target is carried over by itself, so a target unset in the row stays
// unset.
UserFavorite userFavoriteFromDB(const db::UserFavorite& s) {
  UserFavorite f;
  f.User = fmt::format("/user/{}", s.UserID);
  if (s.DashboardID) f.Dashboard = fmt::format("/dashboard/{}", *s.DashboardID);
  if (s.CustomDashboardUUID) f.CustomDashboard = std::string(kDashboardPrefix) + *s.CustomDashboardUUID;
  // The check UUID has no prefix in the API, so the optional is copied as it is.
  f.ServiceDashboardCheckUUID = s.ServiceDashboardCheckUUID;
  return f;
}

}  // namespace dravik::custom_dashboard
