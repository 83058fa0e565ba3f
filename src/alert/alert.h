// The alert resource: an account's alerts listed and read, each marked with the maintenance windows
// that hold it, an alert's comment saved, and a request recorded to force an alert clear. The
// service checks the caller's permission bits, runs the store and turns rows into the API record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alert/db/alert_record.h"
#include "alert/notification.h"
#include "alert/store.h"
#include "errors/errors.h"
#include "json/json.h"
#include "json/stream.h"
#include "logger/logger.h"
#include "request/context.h"
#include "sqldb/sqldb.h"

namespace dravik::stats {
class Telemetry;
}

namespace dravik::alert {

struct AlertRule {
  std::optional<std::string> Criteria{};  // "criteria", omitted when absent
  std::optional<std::string> Value{};     // "value", omitted when absent

  json::Value ToJSON() const;
  void WriteJSON(json::Stream& out) const;
};

// The API record of an alert.
struct Alert {
  std::string CID{};                                    // "_cid"
  std::optional<std::string> AcknowledgementCID{};      // "_acknowledgement"
  std::string AlertURL{};                               // "_alert_url"
  std::string BrokerCID{};                              // "_broker"
  std::string CanonicalMetricName{};                    // "_canonical_metric_name"
  std::string CheckCID{};                               // "_check"
  std::string CheckName{};                              // "_check_name"
  std::string CheckTarget{};                            // "_check_target"
  std::string CheckModule{};                            // "_check_module"
  std::optional<std::int64_t> ClearedOn{};              // "_cleared_on"
  std::optional<std::string> ClearedValue{};            // "_cleared_value"
  std::optional<std::vector<std::string>> Maintenance{};  // "_maintenance", null when none applies
  std::optional<std::string> MetricLinkURL{};           // "_metric_link"
  std::string MetricName{};                             // "_metric_name"
  std::optional<std::string> MetricNotes{};             // "_metric_notes"
  std::int64_t OccurredOn = 0;                          // "_occurred_on"
  std::optional<AlertRule> Rule{};                      // "_rule", omitted when absent
  std::string RuleSetCID{};                             // "_rule_set"
  std::int32_t Severity = 0;                            // "_severity"
  std::string Signature{};                              // "_signature"
  std::vector<std::string> Tags{};                      // "_tags"
  std::string Value{};                                  // "_value"
  std::optional<std::string> Comment{};                 // "comment", omitted when absent

  json::Value ToJSON() const;
  // The text of ToJSON, written without building the document: a page of alerts is answered so.
  void WriteJSON(json::Stream& out) const;
  // Reads a request body; a member of the record holding a value of the wrong kind is refused
  // with a text. Only "_cid" and "comment" are kept.
  static std::expected<Alert, std::string> FromJSON(const json::Value& value);
};

struct ErrorAlert {
  std::string GeneratedBy{};
  std::string Error{};
  std::int64_t OccurredOn = 0;
  std::int32_t Severity = 0;
};

struct Alerts {
  std::vector<Alert> List{};
  bool More = false;
};

// The account's maintenance windows as they mark the alerts of one request at now (Unix seconds).
class MaintenanceMarks {
 public:
  MaintenanceMarks(std::vector<db::MaintenanceWindow> windows, std::int64_t now)
      : windows_(std::move(windows)), now_(now) {}
  MaintenanceMarks(const std::vector<db::Maintenance>& windows, std::int64_t now);

  // The CIDs of the windows that hold the row, in window order; none when no window does.
  std::optional<std::vector<std::string>> For(const db::Alert& row) const;

 private:
  bool inEffect(const db::Alert& row, const db::MaintenanceWindow& w) const;

  std::vector<db::MaintenanceWindow> windows_;
  std::int64_t now_;
};

// The settings an alert's "_alert_url" is made of, read once for a page of alerts.
struct AlertLinks {
  std::string WebDomain{};
  std::string WebLoginDomain{};  // read only when WebDomain is empty

  static AlertLinks FromSettings();
};

// The record of a row, marked with the windows (of the row's account) that hold it at now (Unix
// seconds). The row's texts move into the record.
Alert alertFromDB(db::Alert row, const std::vector<db::Maintenance>& windows, std::int64_t now);
Alert alertFromDB(db::Alert row, const MaintenanceMarks& marks,
                  const AlertLinks& links = AlertLinks::FromSettings());
// The row of a record: its case id from "_cid" and its comment. None for an absent record.
errors::Result<std::optional<db::Alert>> alertToDB(const Alert* record);

class Service {
 public:
  // Use NewService.
  Service(std::shared_ptr<DB> db, std::shared_ptr<logger::Logger> log, std::shared_ptr<stats::Telemetry> tel);

  errors::Result<Alerts> GetAlerts(const request::Context& ctx, std::string_view rawQuery);
  errors::Result<Alert> GetAlertByID(const request::Context& ctx, std::int32_t caseID);
  // Saves the record's comment; gives the alert as stored.
  errors::Result<Alert> SaveAlert(const request::Context& ctx, const Alert* record);
  // Records the caller's request to clear the alert; gives the alert's case id. An alert already
  // cleared counts as done.
  errors::Result<std::int32_t> ForceClear(const request::Context& ctx, std::int32_t caseID);
  errors::Result<ErrorAlert> SendErrorAlert(const request::Context& ctx, const ErrorAlert* alert);

  // Checks the caller and the notification, stores it as the account's kavu alert and publishes it
  // on the alert exchange. Once the notification is valid the outcome travels in the answer.
  errors::Result<NotificationResponse> SendNotification(const request::Context& ctx, const Notification* n);
  // Publishes the notification's message on the alert exchange through a client of its own.
  errors::Status QueueNotification(const request::Context& ctx, const Notification* n,
                                   const db::ContactGroupInfo* group);
  // The one alert data object of the message.
  errors::Result<std::vector<json::Value>> getAlertData(const request::Context& ctx, const Notification* n,
                                                        const db::ContactGroupInfo* group) const;

  const std::shared_ptr<stats::Telemetry>& Tel() const { return tel_; }

  // Gives a connected client of the alert exchange for one notification. The constructor's retries
  // until the request's deadline; tests may put another in its place.
  using MQFactory = std::function<errors::Result<std::shared_ptr<MQClient>>(const request::Context&)>;
  MQFactory mq;

 private:
  std::shared_ptr<DB> db_;
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<stats::Telemetry> tel_;
};

// None without an SQL handle; an absent logger becomes the null logger.
std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<sqldb::SQLDB> sql,
                                    std::shared_ptr<stats::Telemetry> tel);

}  // namespace dravik::alert
