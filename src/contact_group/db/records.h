// The rows of a contact group's four tables as the store reads and writes them, each with the
// checks a row must pass before it is written.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace dravik::contact_group::db {

// One row of contact_groups. An absent value is SQL NULL, or a value the caller did not give.
struct ContactGroup {
  std::int32_t ContactGroupID = 0;  // 0: not stored yet
  std::optional<std::string> Name{};
  std::optional<bool> Active{};
  std::optional<std::int32_t> AccountID{};
  std::optional<std::int32_t> LastModifiedBy{};
  std::optional<std::int64_t> LastModifiedOn{};  // seconds since the Unix epoch
  std::optional<std::int32_t> AggWindow{};
  std::optional<std::int32_t> ParentContactGroupID{};
  std::optional<std::int64_t> Rotation{};
  std::optional<std::string> GroupType{};
  std::optional<std::vector<std::int32_t>> Reminders{};  // one per severity 1 to 5
  std::optional<std::int64_t> SilenceUntil{};
  std::optional<std::string> AlertFormats{};  // JSON text
  std::optional<std::vector<std::string>> Tags{};
  std::optional<bool> AlwaysSendClear{};

  errors::Status Validate() const;
};

// One row of contact_group_custom_contacts.
struct ExternalContact {
  std::int32_t CustomContactID = 0;
  std::int32_t ContactGroupID = 0;
  bool Active = false;
  std::string ContactMethod{};
  std::string ContactInfo{};
  std::int32_t LastModifiedBy = 0;
  std::int64_t LastModifiedOn = 0;

  errors::Status Validate() const;
};

// One row of contact_group_escalations: after EscalationSeconds an alert of severity Priority
// passes to the group EscalationContactGroupID.
struct Escalation {
  std::int32_t ContactGroupID = 0;
  std::int32_t EscalationContactGroupID = 0;
  std::int32_t EscalationSeconds = 0;
  std::int32_t Priority = 0;
  bool Active = false;
  std::int32_t LastModifiedBy = 0;
  std::int64_t LastModifiedOn = 0;

  errors::Status Validate() const;
};

// One row of contact_group_users; ContactInfo is the user's own address for the method, read from
// the user's records and never written here.
struct UserContact {
  std::int32_t ContactGroupID = 0;
  std::int32_t UserID = 0;
  std::string ContactMethod{};
  std::optional<std::string> ContactInfo{};
  bool Active = false;
  std::int32_t LastModifiedBy = 0;
  std::int64_t LastModifiedOn = 0;

  errors::Status Validate() const;
};

// The methods a contact row may carry, compared exactly.
bool IsContactMethod(std::string_view method);
// The group types a group row may carry, compared exactly.
bool IsGroupType(std::string_view type);

}  // namespace dravik::contact_group::db
