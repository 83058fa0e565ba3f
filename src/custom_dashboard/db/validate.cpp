// The rules every stored record passes before a statement writes it.
#include "custom_dashboard/db/dashboard.h"
#include "custom_dashboard/db/metric_query.h"
#include "custom_dashboard/db/user_default.h"
#include "custom_dashboard/db/user_favorite.h"
#include "custom_dashboard/db/uuid_text.h"
#include "custom_dashboard/db/widget.h"

namespace dravik::custom_dashboard::db {
namespace {

// Checks records field by field before they are written and returns the first broken rule as a
// validation error naming the object, the field and the value or reason. Dashboards, widgets and
// metric queries may leave fields out, because an absent or empty one can mean "not given";
// defaults and favorites must be complete. The save methods call these checks first, then add the
// rules that need stored data.
template <class T>
errors::Status refuse(std::string_view object, std::string_view field, const T& value) {
  return std::unexpected(errors::Validation(object, field, value));
}

}  // namespace

// The match is exact, so "Average" and an empty text are both refused.
bool IsTransform(std::string_view text) {
  return text == "average" || text == "counter" || text == "counter_cum" || text == "derive";
}

// These are the same words as the kinds in user_defaults.cpp, where each one selects a table; the
// two lists must stay equal.
bool IsDashboardType(std::string_view text) { return text == "custom" || text == "legacy" || text == "service"; }

// An absent optional passes and only a value that is present is tested: no title is accepted, a
// title of "" is refused.
errors::Status CustomDashboard::Validate() const {
  constexpr std::string_view kObject = "custom_dashboard";
  if (!CustomDashboardUUID.empty() && !IsUUID(CustomDashboardUUID)) {
    return refuse(kObject, "custom_dashboard_uuid", CustomDashboardUUID);
  }
  // Zero passes here, unlike in UserDefault, where an account must be above zero.
  if (AccountID && *AccountID < 0) return refuse(kObject, "account_id", *AccountID);
  if (Title && Title->empty()) return refuse(kObject, "title", "must not be blank");
  if (CreatedBy && *CreatedBy < 0) return refuse(kObject, "created_by", *CreatedBy);
  if (LastModifiedBy && *LastModifiedBy < 0) return refuse(kObject, "last_modified_by", *LastModifiedBy);
  return {};
}

// Covers the UUIDs alone. An empty dashboard UUID passes and is refused by SaveWidget, which also
// checks type and configuration, since on an update those may come from the stored row.
errors::Status Widget::Validate() const {
  constexpr std::string_view kObject = "custom_dashboard_widget";
  if (!WidgetUUID.empty() && !IsUUID(WidgetUUID)) return refuse(kObject, "widget_uuid", WidgetUUID);
  if (!CustomDashboardUUID.empty() && !IsUUID(CustomDashboardUUID)) {
    return refuse(kObject, "custom_dashboard_uuid", CustomDashboardUUID);
  }
  return {};
}

errors::Status MetricQuery::Validate() const {
  constexpr std::string_view kObject = "custom_dashboard_metric_query";
  if (!QueryUUID.empty() && !IsUUID(QueryUUID)) return refuse(kObject, "query_uuid", QueryUUID);
  if (AccountID && *AccountID < 0) return refuse(kObject, "account_id", *AccountID);
  if (LastModifiedBy && *LastModifiedBy < 0) return refuse(kObject, "last_modified_by", *LastModifiedBy);
  // A query without a transform passes; IsTransform sees only a given one.
  if (Transform && !IsTransform(*Transform)) return refuse(kObject, "transform", *Transform);
  return {};
}

// All four fields are required, so an untouched record fails at the first: a UserID of 0 is
// reported even if the type is wrong too.
errors::Status UserDefault::Validate() const {
  constexpr std::string_view kObject = "dashboard_user_default";
  if (UserID <= 0) return refuse(kObject, "user_id", UserID);
  if (AccountID <= 0) return refuse(kObject, "account_id", AccountID);
  if (!IsUUID(DashboardUUID)) return refuse(kObject, "dashboard_uuid", DashboardUUID);
  if (!IsDashboardType(DashboardType)) return refuse(kObject, "dashboard_type", DashboardType);
  return {};
}

errors::Status UserFavorite::Validate() const {
  constexpr std::string_view kObject = "custom_dashboard_user_favorite";
  if (!CustomDashboardUUID && !ServiceDashboardCheckUUID && !DashboardID) {
    return refuse("user_favorite", "custom_dashboard_uuid",
                  "and service_dashboard_check_uuid and dashboard_id cannot all be null");
  }
  // The custom UUID is tested against both other targets here and the legacy ID against the check
  // below, which covers all three pairs.
  if (CustomDashboardUUID) {
    if (!IsUUID(*CustomDashboardUUID)) return refuse(kObject, "custom_dashboard_uuid", *CustomDashboardUUID);
    if (DashboardID) return refuse(kObject, "dashboard_id", "and custom_dashboard_uuid must not both be set");
    if (ServiceDashboardCheckUUID) {
      return refuse(kObject, "service_dashboard_check_uuid", "and custom_dashboard_uuid must not both be set");
    }
  }
  if (DashboardID) {
    if (*DashboardID <= 0) return refuse(kObject, "dashboard_id", *DashboardID);
    if (ServiceDashboardCheckUUID) {
      return refuse(kObject, "service_dashboard_check_uuid", "and dashboard must not both be set");
    }
  }
  if (ServiceDashboardCheckUUID && !IsUUID(*ServiceDashboardCheckUUID)) {
    return refuse(kObject, "service_dashboard_check_uuid", *ServiceDashboardCheckUUID);
  }
  // UserID starts at 0, so a favorite whose user was not filled in is refused here.
  if (UserID <= 0) return refuse(kObject, "user_id", UserID);
  return {};
}

}  // namespace dravik::custom_dashboard::db
