// The contact group as the API shows it and reads it: members (external addresses and users of the
// account, each with a contact method), one escalation and one reminder per alert severity, the
// alert message texts and a group type that decides which methods the group may use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errors/errors.h"
#include "json/json.h"
#include "request/context.h"

namespace dravik::json {
class Stream;
}

namespace dravik::contact_group {

class DB;

struct ExternalContact {
  std::string Info{};    // "contact_info"
  std::string Method{};  // "method"

  errors::Status Validate(const request::Context& ctx, DB* store) const;
};

struct UserContact {
  std::string Info{};     // "_contact_info": the user's own details for the method
  std::string Method{};   // "method"
  std::string UserCID{};  // "user": "/user/<id>"

  errors::Status Validate(const request::Context& ctx, DB* store) const;
};

struct Escalation {
  std::int32_t After = 0;         // seconds before the alert passes on
  std::string ContactGroupCID{};  // the group it passes to
  std::int32_t Priority = 0;      // the severity of its slot; not part of the JSON

  errors::Status Validate() const;
};

struct AlertFormats {
  std::optional<std::string> LongMessage{};
  std::optional<std::string> LongSubject{};
  std::optional<std::string> LongSummary{};
  std::optional<std::string> ShortMessage{};
  std::optional<std::string> ShortSummary{};

  json::Value ToJSON() const;
};

struct Contacts {
  std::optional<std::vector<ExternalContact>> External{};
  std::optional<std::vector<UserContact>> Users{};

  errors::Status Validate(const request::Context& ctx, DB* store, std::string_view groupType) const;
};

// Slot i of Escalations and Reminders belongs to severity i+1. Absent fields (not given) differ
// from empty ones: a save takes absent ones from the stored group.
struct ContactGroup {
  std::string CID{};
  std::int64_t LastModified = 0;
  std::string LastModifiedBy{};
  std::optional<std::int32_t> AggregationWindow{};
  std::optional<contact_group::AlertFormats> AlertFormats{};
  std::optional<contact_group::Contacts> Contacts{};
  std::optional<std::vector<std::optional<Escalation>>> Escalations{};
  std::optional<std::string> Name{};
  std::optional<std::vector<std::int32_t>> Reminders{};
  std::optional<std::vector<std::string>> Tags{};
  std::optional<std::string> GroupType{};
  std::optional<bool> AlwaysSendClear{};

  // The lenient reader of request bodies: every refusal is an "InvalidValue" error of its own.
  static errors::Result<ContactGroup> FromJSON(const json::Value& doc);
  json::Value ToJSON() const;
  // The text of ToJSON written straight from the record: a large group's document takes some six
  // times the size of its text.
  void WriteJSON(json::Stream& out) const;
  // The record with the secrets inside its contacts' information masked, for log lines.
  json::Value ToLogJSON() const;

  // The checks before a save; the store verifies failover groups (none: not verified). A
  // PagerDuty group has its aggregation window and some alert formats cleared on the way.
  errors::Status Validate(const request::Context& ctx, DB* store);
};

// The contact information normalised for the method: the JSON forms of "http", "opsgenie",
// "pagerduty", "slack" and "victorops" get their defaults and a fixed key order; other methods,
// and texts that cannot be read, keep their text (for "http", "opsgenie" and "pagerduty" such a
// text becomes the URL). Never fails.
std::string formatContactInfo(std::string_view method, std::string_view info);

// The information with the values of secret keys ("service_key", "api_key") replaced, for
// refusals and log lines; a text that is no JSON object is kept.
std::string maskContactInfo(std::string_view info);

}  // namespace dravik::contact_group
