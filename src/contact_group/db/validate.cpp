// The checks of the rows before they are written; the first rule that fails refuses the row.
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "contact_group/db/records.h"
#include "json/json.h"

namespace dravik::contact_group::db {
namespace {

// A contact method outside this list is refused, also when only the case differs: "Email" fails
// where "email" passes.
constexpr std::array<std::string_view, 6> kMethods = {"email", "sms", "http", "slack", "pagerduty", "victorops"};
constexpr std::array<std::string_view, 7> kGroupTypes = {"normal",   "oncall",    "escalation", "slack",
                                                         "opsgenie", "pagerduty", "victorops"};
// The five keys AlertFormats::ToJSON writes. Only these are checked in a stored text, so a format
// key added there needs adding here to be checked too.
constexpr std::array<std::string_view, 5> kFormatKeys = {"long_message", "long_subject", "long_summary",
                                                         "short_message", "short_summary"};

// The first JSON value of the text must be null or an object whose known keys hold texts or null.
bool alertFormatsDecode(std::string_view text) {
  auto doc = json::Read(text);
  if (!doc) return false;
  if (doc->is_null()) return true;
  if (!doc->is_object()) return false;
  for (auto key : kFormatKeys) {
    auto it = doc->find(std::string(key));
    // A missing key passes like a null one, and keys outside the list are not looked at, so
    // {"other": 1} passes while {"long_message": 1} does not.
    if (it != doc->end() && !it->is_string() && !it->is_null()) return false;
  }
  return true;
}

// Shows a text as its byte values in decimal, so the text {} becomes "[123 125]". Reading each
// byte as unsigned char keeps those above 127 in the range 128 to 255 instead of turning negative
// where char is signed.
std::string bytesShown(std::string_view text) {
  std::vector<int> bytes;
  for (unsigned char c : text) bytes.push_back(c);
  return fmt::format("[{}]", fmt::join(bytes, " "));
}

}  // namespace

bool IsContactMethod(std::string_view method) {
  for (auto m : kMethods)
    if (m == method) return true;
  return false;
}

bool IsGroupType(std::string_view type) {
  for (auto t : kGroupTypes)
    if (t == type) return true;
  return false;
}

// Checks only the optional fields that hold a value, so a row that gives just some of its fields
// can pass. The order of the checks decides which field is reported when several are bad.
errors::Status ContactGroup::Validate() const {
  constexpr std::string_view obj = "contact_group";
  // Generic in the value because the refused fields are both integers and texts; the object name
  // is the same for each of them.
  auto refuse = [&](std::string_view field, const auto& value) -> errors::Status {
    return std::unexpected(errors::Validation(obj, field, value));
  };
  // Zero passes because it marks a group that is not stored yet. The ids below have no such
  // meaning for zero, so a given one must be at least 1.
  if (ContactGroupID < 0) return refuse("contact_group_id", ContactGroupID);
  if (AccountID && *AccountID <= 0) return refuse("account_id", *AccountID);
  if (LastModifiedBy && *LastModifiedBy <= 0) return refuse("last_modified_by", *LastModifiedBy);
  // A window of zero is a valid setting, unlike a zero id.
  if (AggWindow && *AggWindow < 0) return refuse("aggregation_window", *AggWindow);
  if (ParentContactGroupID && *ParentContactGroupID <= 0) return refuse("parent_contact_group_id", *ParentContactGroupID);
  if (GroupType && !IsGroupType(*GroupType)) return refuse("group_type", *GroupType);
  // One entry is needed for each of the five severities, zero included: {0, 0, 0, 0, 0} passes,
  // while four zeros are refused and shown as "[0 0 0 0]".
  if (Reminders) {
    if (Reminders->size() != 5) return refuse("reminders length", fmt::format("[{}]", fmt::join(*Reminders, " ")));
    for (auto r : *Reminders)
      if (r < 0) return refuse("reminder duration", r);
  }
  // An empty text passes without being parsed, since it carries no formats to check.
  if (AlertFormats && !AlertFormats->empty() && !alertFormatsDecode(*AlertFormats)) {
    return refuse("alert_formats", bytesShown(*AlertFormats));
  }
  return {};
}

// Unlike a group row, this row has to name its group, so a ContactGroupID of zero is refused. Zero
// in CustomContactID or LastModifiedBy, their default, passes.
errors::Status ExternalContact::Validate() const {
  constexpr std::string_view obj = "contact_group external_contact";
  if (CustomContactID < 0) return std::unexpected(errors::Validation(obj, "custom_contact_id", CustomContactID));
  if (ContactGroupID <= 0) return std::unexpected(errors::Validation(obj, "contact_group_id", ContactGroupID));
  if (!IsContactMethod(ContactMethod)) return std::unexpected(errors::Validation(obj, "contact_method", ContactMethod));
  if (LastModifiedBy < 0) return std::unexpected(errors::Validation(obj, "last_modified_by", LastModifiedBy));
  return {};
}

errors::Status Escalation::Validate() const {
  constexpr std::string_view obj = "contact_group escalation";
  if (ContactGroupID <= 0) return std::unexpected(errors::Validation(obj, "contact_group_id", ContactGroupID));
  // Both ends of an escalation must be stored groups, so neither id may keep its default of zero.
  if (EscalationContactGroupID <= 0) {
    return std::unexpected(errors::Validation(obj, "escalation_contact_group_id", EscalationContactGroupID));
  }
  // The limit itself is allowed: 299 is refused and 300 passes.
  if (EscalationSeconds < 300) {
    return std::unexpected(errors::Validation(obj, "escalation_seconds, must be at least 300", EscalationSeconds));
  }
  // Priority is a severity from 1 to 5, both included, so the default of zero is refused and must
  // be set before the row is written.
  if (Priority < 1 || Priority > 5) return std::unexpected(errors::Validation(obj, "priority", Priority));
  if (LastModifiedBy < 0) return std::unexpected(errors::Validation(obj, "last_modified_by", LastModifiedBy));
  return {};
}

// ContactInfo is left unchecked because it is read from the user's records and is no part of what
// is written.
errors::Status UserContact::Validate() const {
  constexpr std::string_view obj = "contact_group user_contact";
  if (ContactGroupID <= 0) return std::unexpected(errors::Validation(obj, "contact_group_id", ContactGroupID));
  if (UserID <= 0) return std::unexpected(errors::Validation(obj, "user_id", UserID));
  if (!IsContactMethod(ContactMethod)) return std::unexpected(errors::Validation(obj, "contact_method", ContactMethod));
  if (LastModifiedBy < 0) return std::unexpected(errors::Validation(obj, "last_modified_by", LastModifiedBy));
  return {};
}

}  // namespace dravik::contact_group::db
