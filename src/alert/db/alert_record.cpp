#include "alert/db/alert_record.h"

#include <nlohmann/json.hpp>

namespace dravik::alert::db {

errors::Status Alert::Validate() const {
  if (CaseID <= 0) return std::unexpected(errors::Validation("alert", "case_id", CaseID));
  return {};
}

errors::Status AlertForceClear::Validate() const {
  if (CaseID <= 0) return std::unexpected(errors::New(errors::ErrInvalidValue, fmt::format("invalid case id value {}", CaseID)));
  if (UserID <= 0) return std::unexpected(errors::New(errors::ErrInvalidValue, fmt::format("invalid user id value {}", UserID)));
  if (AuthTokenID && *AuthTokenID <= 0) {
    return std::unexpected(
        errors::New(errors::ErrInvalidValue, fmt::format("invalid auth token id value {}", *AuthTokenID)));
  }
  return {};
}

json::Value AlertForceClear::ToJSON() const {
  json::Value out = json::Value::object();
  out["case_id"] = CaseID;
  if (UserID != 0) out["user_id"] = UserID;
  if (AuthTokenID) out["auth_token_id"] = *AuthTokenID;
  out["cleared_on"] = ClearedOn;
  return out;
}

errors::Status ErrorAlert::Validate() const {
  if (Severity < 1 || Severity > 5) return std::unexpected(errors::Validation("error_alert", "severity", Severity));
  return {};
}

}  // namespace dravik::alert::db

namespace dravik::alert::db {

errors::Status KavuAlert::Validate() const {
  constexpr std::string_view kObject = "kavu_alert";
  constexpr std::string_view kEmpty = "\"\"";
  if (AlertID.empty()) return std::unexpected(errors::Validation(kObject, "alert_id", kEmpty));
  if (MonitorID.empty()) return std::unexpected(errors::Validation(kObject, "monitor_id", kEmpty));
  if (MonitorName.empty()) return std::unexpected(errors::Validation(kObject, "monitor_name", kEmpty));
  if (TriggerID.empty()) return std::unexpected(errors::Validation(kObject, "trigger_id", kEmpty));
  if (TriggerName.empty()) return std::unexpected(errors::Validation(kObject, "trigger_name", kEmpty));
  if (EndTime && *EndTime < StartTime) {
    return std::unexpected(errors::Validation(kObject, "end_time", "must not be less than start_time"));
  }
  if (AcknowledgedTime && *AcknowledgedTime < StartTime) {
    return std::unexpected(errors::Validation(kObject, "acknowledged_time", "must not be less than start_time"));
  }
  if (Severity < 1 || Severity > 5) return std::unexpected(errors::Validation(kObject, "severity", Severity));
  if (State.empty()) return std::unexpected(errors::Validation(kObject, "state", kEmpty));
  return {};
}

json::Value ContactGroupInfo::ToJSON() const {
  json::Value out = json::Value::object();
  out["ContactGroupID"] = ContactGroupID;
  out["AccountID"] = AccountID;
  out["AccountName"] = AccountName;
  out["AccountURL"] = AccountURL;
  out["AccountTimezone"] = AccountTimezone;
  return out;
}

}  // namespace dravik::alert::db
