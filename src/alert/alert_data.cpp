// The alert data of an inbound notification: the keys of an alert of a check, filled from the
// notification where it can and with fixed values elsewhere, times shown in the account's zone.
#include <chrono>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "alert/alert.h"
#include "config/keys_auth.h"
#include "config/keys_service.h"
#include "toolkit/time_zone.h"

namespace dravik::alert {
namespace {

// Also stands in for the fields a notification has no value for, such as host, target and
// broker_name, and opens the alert's name.
constexpr std::string_view kAgent = "opensearch";

// Gives null both for an empty name and for one the lookup throws on, so a bad account setting
// changes how times are shown but does not stop the notification.
const date::time_zone* zoneOf(const std::string& name) {
  try {
    return name.empty() ? nullptr : toolkit::LocateZone(name);
  } catch (const std::exception&) {
    return nullptr;  // shown as UTC
  }
}

// "Fri, 11 Nov 2022 18:14:53": the instant in the zone, without the zone.
std::string timeText(std::int64_t seconds, const date::time_zone* zone) {
  const date::sys_seconds instant{std::chrono::seconds(seconds)};
  // Starts as the UTC reading, which is kept when there is no zone. 1668190493 gives "Fri, 11 Nov
  // 2022 18:14:53" in UTC and 13:14:53 in New York.
  date::local_seconds local{instant.time_since_epoch()};
  if (zone != nullptr) local = zone->to_local(instant);
  // Rounding down, not toward zero, keeps the time of day from 0 to under 24 hours even for
  // instants before 1970.
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd(day);
  const date::hh_mm_ss<std::chrono::seconds> tod(local - day);
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // c_encoding counts from Sunday as 0, which fixes the order of kDays; months count from 1, hence
  // the subtraction. The day of the month is not padded, so the first is "1" and not "01".
  return fmt::format("{}, {} {} {:04} {:02}:{:02}:{:02}", kDays[date::weekday(day).c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), tod.hours().count(), tod.minutes().count(), tod.seconds().count());
}

}  // namespace

// Refuses a missing notification, group or alert, then works out the times, name and link before
// filling the object. A missing monitor or trigger is accepted and leaves its texts empty.
errors::Result<std::vector<json::Value>> Service::getAlertData(const request::Context&, const Notification* n,
                                                               const db::ContactGroupInfo* group) const {
  if (n == nullptr) return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid notification: null"));
  if (group == nullptr) {
    return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid contact group information: null"));
  }
  if (!n->Alert) return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid alert: null"));
  const NotificationAlert& a = *n->Alert;
  const std::string monitorID = n->Monitor ? n->Monitor->ID.Value : "";
  const std::string monitorName = n->Monitor ? n->Monitor->Name.Value : "";
  const std::string triggerID = n->Trigger ? n->Trigger->ID.Value : "";
  const std::string triggerName = n->Trigger ? n->Trigger->Name.Value : "";

  const date::time_zone* zone = zoneOf(group->AccountTimezone);
  const std::int64_t start = a.StartTime.Value;
  // An alert without an end is taken to last 15 minutes.
  const std::int64_t clearBase = a.EndTime.Valid ? a.EndTime.Value : start + 15 * 60;
  const std::int64_t serverTimeout =
      std::chrono::duration_cast<std::chrono::seconds>(config::ServerTimeout()).count();
  // The clear time lies one more alert length past the end, plus the server timeout. With start
  // 1000, end 1600 and a timeout of 30 it is 1600 + 600 + 30 = 2230; with no end the base is 1900
  // and the result 2830.
  const std::int64_t clearAt = clearBase + (clearBase - start) + serverTimeout;

  // Empty parts are left out together with their space: monitor "CPU" and trigger "High" give
  // "opensearch CPU High", and neither gives just "opensearch".
  std::string name(kAgent);
  if (!monitorName.empty()) name += " " + monitorName;
  if (!triggerName.empty()) name += " " + triggerName;
  std::string link;
  // The path needs the monitor's id, so without one alert_url is sent as an empty text.
  if (!monitorID.empty()) link = "https://" + config::WebKavuDomain() + config::WebKavuAlertPath(monitorID);
  // Severity and the epoch times are sent as decimal text, not as numbers; severity also fills
  // priority.
  const std::string severity = std::to_string(a.Severity.Value);
  const std::string startText = timeText(start, zone);
  const std::string startEpoch = std::to_string(start);

  // Keys in ascending order, as the message's readers expect them.
  json::Value d = json::Value::object();
  d["account_id"] = group->AccountID;
  d["agent"] = kAgent;
  d["alert_id"] = a.ID.Value;
  d["alert_time"] = startText;
  d["alert_url"] = link;
  d["alert_value"] = a.State.Value;
  d["ancestor_event_criteria_id"] = 0;
  d["ancestor_priority"] = 0;
  d["broker_name"] = kAgent;
  d["case_id"] = 0;
  d["check_bundle_id"] = 0;
  d["check_id"] = 0;
  d["check_module"] = kAgent;
  d["check_name"] = name;
  d["check_tags"] = json::Value::array();
  d["check_uuid"] = "";
  // The same instant twice: clear_at as epoch seconds in text, clear_time as a date in the
  // account's zone.
  d["clear_at"] = std::to_string(clearAt);
  d["clear_time"] = timeText(clearAt, zone);
  d["clear_value"] = "";
  // The cleared fields stay empty even when the notification has an end time, which only moves
  // clear_at and clear_time.
  d["cleared"] = "";
  d["cleared_epoch"] = "";
  d["cleared_on"] = "";
  d["cleared_value"] = "";
  d["criteria"] = "";
  d["display_name"] = name;
  d["event_criteria_id"] = 0;
  d["host"] = kAgent;
  d["leaving_maintenance"] = false;
  // Links and notes without a value are null, whereas other absent texts are empty strings.
  d["metric_link"] = nullptr;
  d["metric_name"] = name;
  d["metric_notes"] = nullptr;
  d["name"] = name;
  d["new_priority"] = 0;
  d["new_severity"] = 0;
  d["occurred"] = startText;
  d["occurred_epoch"] = startEpoch;
  d["occurred_on"] = startEpoch;
  d["priority"] = severity;
  d["rule"] = triggerName;
  d["rule_api_id"] = triggerID;
  d["rule_desc"] = triggerName;
  d["rule_id"] = triggerID;
  d["rule_type"] = kAgent;
  d["ruleset_link"] = nullptr;
  d["ruleset_notes"] = nullptr;
  // A text holding an empty JSON object, not an object itself.
  d["ruleset_user_json"] = "{}";
  d["severity"] = severity;
  d["signature"] = "";
  d["stream_tags"] = json::Value::array();
  d["target"] = kAgent;
  d["tavo_id"] = 0;
  d["tavo_name"] = kAgent;
  d["value"] = a.State.Value;
  d["windowing_duration"] = "";
  d["windowing_function"] = "";
  d["windowing_function_desc"] = "";
  return std::vector<json::Value>{std::move(d)};
}

}  // namespace dravik::alert
