/*
 * Checks the alert store's records, writes some of them as JSON and turns maintenance rows into a
 * form that is quick to match. Each Validate stops at the first field that breaks a rule and
 * returns the error for that field, so a caller sees one fault at a time. MaintenanceWindow::Of
 * reads a window's type, item and priorities once; HasSeverity later answers from the bits or the
 * overflow list that Of filled, so the two must split severities at the same bounds.
 */
#include "alert/db/alert_record.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "toolkit/parse_number.h"

namespace dravik::alert::db {

errors::Status Alert::Validate() const {
  if (CaseID <= 0) return std::unexpected(errors::Validation("alert", "case_id", CaseID));
  return {};
}

errors::Status AlertForceClear::Validate() const {
  if (CaseID <= 0) return std::unexpected(errors::New(errors::ErrInvalidValue, fmt::format("invalid case id value {}", CaseID)));
  if (UserID <= 0) return std::unexpected(errors::New(errors::ErrInvalidValue, fmt::format("invalid user id value {}", UserID)));
  // An absent token passes, but a present one must be positive: a present 0 is refused, not taken
  // as absent.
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
  // Equal times pass: with a start of 100, an end of 100 is accepted and 99 is refused. An absent
  // end skips the check.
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

MaintenanceWindow MaintenanceWindow::Of(std::int32_t id, std::string_view type, std::string_view item,
                                        std::span<const std::int32_t> priorities, std::int64_t startOn,
                                        std::int64_t stopOn, bool active) {
  // A type that none of the branches below knows keeps ItemKind at Other, with HostItem and ItemID
  // unset.
  MaintenanceWindow w{.MaintenanceID = id, .StartOn = startOn, .StopOn = stopOn, .Active = active};
  if (type == "host") {
    w.ItemKind = Kind::Host;
    w.HostItem = item;
  } else if (type == "check" || type == "metric") {
    w.ItemKind = type == "check" ? Kind::Check : Kind::Metric;
    // An item that does not parse leaves ItemID absent while the window keeps its kind, so readers
    // must test ItemID before using it.
    if (auto n = toolkit::ParseDecimalInt32(item)) w.ItemID = *n;
  } else if (type == "account") {
    w.ItemKind = Kind::Account;
  }
  for (std::int32_t p : priorities) {
    // Priorities {1, 3, 70} set bits 1 and 3, giving SeverityBits 10, and put 70 in
    // OtherSeverities. The bounds keep the shift defined, since a negative count or one of 64 or
    // more is not.
    if (p >= 0 && p < 64) w.SeverityBits |= std::uint64_t{1} << p;
    else w.OtherSeverities.push_back(p);
  }
  return w;
}

MaintenanceWindow MaintenanceWindow::Of(const Maintenance& m) {
  return Of(m.MaintenanceID, m.MaintenanceType, m.MaintenanceItem, m.Priorities, m.StartOn, m.StopOn, m.Active);
}

// With SeverityBits 10, severity 3 gives 10 >> 3 = 1, so true; severity 2 gives 10 >> 2 = 2, whose
// low bit is 0, so false. Severities outside 0 to 63 are searched for in the list.
bool MaintenanceWindow::HasSeverity(std::int32_t severity) const {
  if (severity >= 0 && severity < 64) return (SeverityBits >> severity) & 1;
  return std::ranges::find(OtherSeverities, severity) != OtherSeverities.end();
}

}  // namespace dravik::alert::db
