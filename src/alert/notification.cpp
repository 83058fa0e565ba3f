/*
 * Reads a notification from JSON, checks it, and writes it, the response to it and the queue
 * message as JSON. FromJSON judges only shape: an empty object reads without error and gives a
 * Notification with no parts, so Validate must follow to find what is missing or out of range.
 * Between the two, the Set and Valid flags of each field carry whether a usable value was there.
 */
#include "alert/notification.h"

#include <nlohmann/json.hpp>

namespace dravik::alert {
namespace {

errors::Error decodeError(std::string_view what) {
  return errors::New(errors::ErrInvalidValue, fmt::format("unable to decode request JSON: {}", what));
}

// Reads the member into the field when it is present; the field's own refusal passes unchanged.
template <class Field>
errors::Status readField(const json::Value& object, std::string_view key, Field& field) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  return field.FromJSON(*it);
}

// Serves the monitor and the trigger, which have the same shape; the key only names the part in
// the error. Members other than id and name are ignored.
errors::Result<NotificationMonitor> readMonitor(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return std::unexpected(decodeError(fmt::format("{} is not an object", key)));
  NotificationMonitor out;
  if (auto st = readField(v, "id", out.ID); !st) return std::unexpected(st.error());
  if (auto st = readField(v, "name", out.Name); !st) return std::unexpected(st.error());
  return out;
}

errors::Result<NotificationAlert> readAlert(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(decodeError("alert is not an object"));
  NotificationAlert out;
  // The braces run all seven reads, in this order, before the loop looks at the first result. A
  // bad member thus does not stop the later reads, and the error returned is that of the first bad
  // one in the list.
  for (auto st : {readField(v, "id", out.ID), readField(v, "start_time", out.StartTime),
                  readField(v, "end_time", out.EndTime), readField(v, "acknowledged_time", out.AcknowledgedTime),
                  readField(v, "severity", out.Severity), readField(v, "state", out.State),
                  readField(v, "contact_group", out.ContactGroupCID)}) {
    if (!st) return std::unexpected(st.error());
  }
  return out;
}

// Text that is present but empty counts as missing too.
bool missingText(const request::FieldString& f) { return !f.Set || !f.Valid || f.Value.empty(); }
// Looks at the flags and not at the value, so a severity of 0 is not missing here and is left to
// the range check.
bool missing(const auto& f) { return !f.Set || !f.Valid; }

}  // namespace

json::Value NotificationMonitor::ToJSON() const {
  json::Value out = json::Value::object();
  out["id"] = ID.ToJSON();
  out["name"] = Name.ToJSON();
  return out;
}

// The caller passes the part's name, monitor or trigger, so that the error tells which of the two
// is at fault.
errors::Status NotificationMonitor::Validate(std::string_view object) const {
  if (missingText(ID)) return std::unexpected(errors::Validation(object, "id", "missing id"));
  if (missingText(Name)) return std::unexpected(errors::Validation(object, "name", "missing name"));
  return {};
}

json::Value NotificationAlert::ToJSON() const {
  json::Value out = json::Value::object();
  out["id"] = ID.ToJSON();
  out["start_time"] = StartTime.ToJSON();
  out["end_time"] = EndTime.ToJSON();
  out["acknowledged_time"] = AcknowledgedTime.ToJSON();
  out["severity"] = Severity.ToJSON();
  out["state"] = State.ToJSON();
  out["contact_group"] = ContactGroupCID.ToJSON();
  return out;
}

errors::Status NotificationAlert::Validate() const {
  constexpr std::string_view kObject = "alert";
  if (missingText(ID)) return std::unexpected(errors::Validation(kObject, "id", "missing id"));
  if (missing(StartTime)) return std::unexpected(errors::Validation(kObject, "start_time", "missing start_time"));
  // The start time is known to be present by now, so the comparison is meaningful. With a start of
  // 100, an end of 100 passes and 99 is refused; a missing end is allowed.
  if (!missing(EndTime) && EndTime.Value < StartTime.Value) {
    return std::unexpected(errors::Validation(kObject, "end_time", "must not be less than start_time"));
  }
  if (!missing(AcknowledgedTime) && AcknowledgedTime.Value < StartTime.Value) {
    return std::unexpected(errors::Validation(kObject, "acknowledged_time", "must not be less than start_time"));
  }
  // Presence comes before the range, so an absent severity is reported as missing and not as a bad
  // number.
  if (missing(Severity)) return std::unexpected(errors::Validation(kObject, "severity", "missing severity"));
  if (Severity.Value < 1 || Severity.Value > 5) {
    return std::unexpected(errors::Validation(kObject, "severity", Severity.Value));
  }
  if (missing(State)) return std::unexpected(errors::Validation(kObject, "state", "missing state"));
  if (missing(ContactGroupCID)) {
    return std::unexpected(errors::Validation(kObject, "contact_group", "missing contact_group"));
  }
  return {};
}

// Absent parts are left out altogether, whereas a part that is present writes all its keys, even
// for fields that were not set.
json::Value Notification::ToJSON() const {
  json::Value out = json::Value::object();
  if (Monitor) out["monitor"] = Monitor->ToJSON();
  if (Trigger) out["trigger"] = Trigger->ToJSON();
  if (Alert) out["alert"] = Alert->ToJSON();
  return out;
}

// Goes through monitor, trigger and alert in that order and returns the first error. Each presence
// test must stay ahead of the call below it, which dereferences the optional.
errors::Status Notification::Validate() const {
  constexpr std::string_view kObject = "notification";
  if (!Monitor) return std::unexpected(errors::Validation(kObject, "monitor", "missing monitor"));
  if (auto st = Monitor->Validate("monitor"); !st) return st;
  if (!Trigger) return std::unexpected(errors::Validation(kObject, "trigger", "missing trigger"));
  if (auto st = Trigger->Validate("trigger"); !st) return st;
  if (!Alert) return std::unexpected(errors::Validation(kObject, "alert", "missing alert"));
  return Alert->Validate();
}

// Reads the three parts independently. A part that is present but neither null nor an object ends
// the read with an error, and nothing of the parts already read is returned.
errors::Result<Notification> Notification::FromJSON(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(decodeError("a notification must be an object"));
  Notification out;
  // A member that is null leaves its part absent, as an absent member does.
  if (auto it = value.find("monitor"); it != value.end() && !it->is_null()) {
    auto m = readMonitor(*it, "monitor");
    if (!m) return std::unexpected(m.error());
    out.Monitor = std::move(*m);
  }
  if (auto it = value.find("trigger"); it != value.end() && !it->is_null()) {
    auto t = readMonitor(*it, "trigger");
    if (!t) return std::unexpected(t.error());
    out.Trigger = std::move(*t);
  }
  if (auto it = value.find("alert"); it != value.end() && !it->is_null()) {
    auto a = readAlert(*it);
    if (!a) return std::unexpected(a.error());
    out.Alert = std::move(*a);
  }
  return out;
}

json::Value NotificationResponse::ToJSON() const {
  json::Value out = json::Value::object();
  if (Notification) out["_notification"] = Notification->ToJSON();
  if (!Errors.empty()) {
    json::Value list = json::Value::array();
    for (const auto& e : Errors) {
      // An error whose text is itself JSON goes into the list as that document, so the reader gets
      // its structure and not an escaped string; otherwise its message goes in as a plain string.
      // Without errors the _errors key is left out.
      auto doc = json::Read(e.Text());
      list.push_back(doc ? std::move(*doc) : json::Value(e.Msg));
    }
    out["_errors"] = std::move(list);
  }
  out["statusCode"] = StatusCode;
  out["statusText"] = StatusText;
  return out;
}

json::Value NotificationMessage::ToJSON() const {
  json::Value out = json::Value::object();
  // The alerts key is written even when there are no alerts, as an empty array, so a consumer can
  // count on finding it.
  json::Value list = json::Value::array();
  for (const auto& a : Alerts) list.push_back(a);
  out["alerts"] = std::move(list);
  out["account_id"] = AccountID;
  out["contact_group_id"] = ContactGroupID;
  return out;
}

}  // namespace dravik::alert
