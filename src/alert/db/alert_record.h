// The rows the alert store reads and writes: an alert with what is joined to it, a force-clear
// request, the state of an alert as a force clear checks it, an error alert, and a maintenance
// window as the alert service matches alerts against it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"

namespace dravik::alert::db {

struct Alert {
  std::int32_t CaseID = 0;
  std::int32_t AccountID = 0;
  std::string AccountURL{};
  std::optional<std::int32_t> AckID{};
  std::optional<std::int32_t> TavoGroupID{};
  std::optional<std::int32_t> CheckID{};
  std::optional<std::string> CheckName{};
  std::optional<std::string> CheckTarget{};
  std::optional<std::string> CheckModule{};
  std::optional<std::int64_t> ClearedOn{};
  std::optional<std::string> ClearedValue{};
  std::optional<std::string> Comment{};
  std::optional<std::string> Criteria{};
  std::int32_t EventCriteriaID = 0;
  std::optional<std::string> EventCriteriaGroupName{};
  std::optional<std::string> MetricLink{};
  std::optional<std::string> MetricName{};
  std::optional<std::string> MetricNotes{};
  std::int64_t OccurredOn = 0;
  std::int32_t Priority = 0;
  std::optional<std::string> Rule{};
  std::optional<std::string> Signature{};
  std::vector<std::string> Tags{};
  std::optional<std::string> Target{};
  std::optional<std::string> Value{};

  // A case id of 0 or less is refused.
  errors::Status Validate() const;
};

struct AlertForceClear {
  std::int32_t CaseID = 0;                     // "case_id"
  std::int32_t UserID = 0;                     // "user_id", left out when 0
  std::optional<std::int32_t> AuthTokenID{};   // "auth_token_id", left out when absent
  std::int64_t ClearedOn = 0;                  // "cleared_on"

  // Case, user and (when given) token ids must be positive, checked in that order.
  errors::Status Validate() const;
  json::Value ToJSON() const;
};

struct Case {
  std::int32_t CaseID = 0;
  std::int32_t AccountID = 0;
  std::optional<std::int64_t> ClearedOn{};
};

struct ErrorAlert {
  std::string GeneratedBy{};
  std::string Error{};
  std::int64_t OccurredOn = 0;
  std::int32_t Severity = 0;

  // A severity outside 1 to 5 is refused.
  errors::Status Validate() const;
};

struct Maintenance {
  std::int32_t MaintenanceID = 0;
  std::int32_t AccountID = 0;
  std::string MaintenanceType{};
  std::string MaintenanceItem{};
  std::vector<std::int32_t> Priorities{};
  std::int64_t StartOn = 0;
  std::int64_t StopOn = 0;
  bool Active = false;
  std::optional<std::string> Notes{};
  std::vector<std::string> Tags{};
};

// A maintenance window as the alert marks use it: a Maintenance without its notes and tags, its
// kind and item read once, and its severities as bits where they fit, so that the windows read for
// every alert request need no allocation each in the usual case.
struct MaintenanceWindow {
  enum class Kind { Host, Check, Metric, Account, Other };

  std::int32_t MaintenanceID = 0;
  Kind ItemKind = Kind::Other;
  std::string HostItem{};                 // the item of a host window
  std::optional<std::int32_t> ItemID{};   // the item of a check or metric window, when it is a number
  std::uint64_t SeverityBits = 0;         // bit n for severity n, 0 to 63
  std::vector<std::int32_t> OtherSeverities{};
  std::int64_t StartOn = 0;
  std::int64_t StopOn = 0;
  bool Active = false;

  static MaintenanceWindow Of(std::int32_t id, std::string_view type, std::string_view item,
                              std::span<const std::int32_t> priorities, std::int64_t startOn, std::int64_t stopOn,
                              bool active);
  static MaintenanceWindow Of(const Maintenance& m);
  bool HasSeverity(std::int32_t severity) const;
};

// One alert of the outside alerting system, as the account's kavu_alerts row holds it. Times are
// Unix seconds.
struct KavuAlert {
  std::string AlertID{};
  std::string MonitorID{};
  std::string MonitorName{};
  std::string TriggerID{};
  std::string TriggerName{};
  std::int64_t StartTime = 0;
  std::optional<std::int64_t> EndTime{};
  std::optional<std::int64_t> AcknowledgedTime{};
  std::int32_t Severity = 0;
  std::string State{};

  // Ids, names and state must not be empty, the end and acknowledged times not before the start,
  // and the severity 1 to 5; checked in the order of the columns.
  errors::Status Validate() const;
};

// What a notification's contact group tells of where it goes.
struct ContactGroupInfo {
  std::int32_t ContactGroupID = 0;
  std::int32_t AccountID = 0;
  std::string AccountName{};
  std::string AccountURL{};
  std::string AccountTimezone{};

  // Its field names as keys, as it is logged.
  json::Value ToJSON() const;
};

}  // namespace dravik::alert::db
