// The notification an outside alerting system posts for each alert its monitors raise, the answer
// the route gives for it, and the message that carries it on to the alert exchange.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"
#include "mq/mq.h"
#include "request/context.h"
#include "request/fields.h"

namespace dravik::alert {

// The monitor that raised the alert, or its trigger.
struct NotificationMonitor {
  request::FieldString ID{};    // "id"
  request::FieldString Name{};  // "name"

  json::Value ToJSON() const;
  // object names the record in refusals: "monitor" or "trigger".
  errors::Status Validate(std::string_view object) const;
};
using NotificationTrigger = NotificationMonitor;

struct NotificationAlert {
  request::FieldString ID{};                // "id"
  request::FieldTime StartTime{};           // "start_time"
  request::FieldTime EndTime{};             // "end_time"
  request::FieldTime AcknowledgedTime{};    // "acknowledged_time"
  request::FieldInt64 Severity{};           // "severity"
  request::FieldString State{};             // "state"
  request::FieldString ContactGroupCID{};   // "contact_group"

  json::Value ToJSON() const;
  errors::Status Validate() const;
};

struct Notification {
  std::optional<NotificationMonitor> Monitor{};  // "monitor", left out when absent
  std::optional<NotificationTrigger> Trigger{};  // "trigger", left out when absent
  std::optional<NotificationAlert> Alert{};      // "alert", left out when absent

  json::Value ToJSON() const;
  errors::Status Validate() const;
  // A field reader's own refusal is given unchanged; a member of the wrong kind of JSON value is
  // "InvalidValue" "unable to decode request JSON: " and what was wrong.
  static errors::Result<Notification> FromJSON(const json::Value& value);
};

struct NotificationResponse {
  std::optional<alert::Notification> Notification{};  // "_notification", left out when absent
  std::vector<errors::Error> Errors{};         // "_errors", left out when empty
  std::int64_t StatusCode = 200;               // "statusCode"
  std::string StatusText{};                    // "statusText"

  json::Value ToJSON() const;
};

// The message published on the alert exchange: "alerts" (one element), "account_id",
// "contact_group_id". Alert data objects keep their keys in ascending order.
struct NotificationMessage {
  std::vector<json::Value> Alerts{};
  std::int32_t AccountID = 0;
  std::int32_t ContactGroupID = 0;

  json::Value ToJSON() const;
};

// What the alert service needs of a message-queue client.
class MQClient {
 public:
  virtual ~MQClient() = default;
  virtual errors::Status Close() = 0;
  virtual errors::Status Pub(const request::Context& ctx, const mq::Message& msg) = 0;
};

}  // namespace dravik::alert
