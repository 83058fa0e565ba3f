// The conversions between the API record and the store's rows.
#include <nlohmann/json.hpp>

#include "contact_group/service.h"
#include "toolkit/parse_number.h"

namespace dravik::contact_group {
namespace {

constexpr std::string_view kGroupPrefix = "/contact_group/";
constexpr std::string_view kUserPrefix = "/user/";

// The number after the first occurrence of the prefix.
std::optional<std::int32_t> idAfter(std::string_view cid, std::string_view prefix) {
  // Cuts out the prefix wherever it first stands and parses all that is left. So "/user/7" gives
  // "7", a bare "7" is taken too, and "x/user/7" leaves "x7" for the parser.
  std::string text(cid);
  if (auto at = text.find(prefix); at != std::string::npos) text.erase(at, prefix.size());
  return toolkit::ParseDecimalInt32(text);
}

}  // namespace

// Converts the group's own row only: contacts and escalations have rows and converters of their
// own and are not carried over. An empty CID or modifier is no error and leaves the row's field at
// its initial value; one that cannot be parsed is refused with the text that was given.
errors::Result<db::ContactGroup> contactGroupToDB(const ContactGroup* g) {
  if (g == nullptr) return std::unexpected(errors::Validation("contact_group", "value", "must not be nil"));
  db::ContactGroup row;
  if (!g->CID.empty()) {
    auto id = idAfter(g->CID, kGroupPrefix);
    if (!id) return std::unexpected(errors::Validation("contact_group", "_cid", g->CID));
    row.ContactGroupID = *id;
  }
  if (!g->LastModifiedBy.empty()) {
    auto id = idAfter(g->LastModifiedBy, kUserPrefix);
    if (!id) return std::unexpected(errors::Validation("contact_group", "last_modified_by", g->LastModifiedBy));
    row.LastModifiedBy = *id;
  }
  // Zero stands for "not given" in the API record, so the row's time stays absent;
  // contactGroupFromDB turns an absent time back into zero.
  if (g->LastModified != 0) row.LastModifiedOn = g->LastModified;
  row.Name = g->Name;
  row.AggWindow = g->AggregationWindow;
  row.GroupType = g->GroupType;
  row.AlwaysSendClear = g->AlwaysSendClear;
  // An empty list is left absent like one not given, so the row does not tell the two apart. Tags
  // follow the same rule.
  if (g->Reminders && !g->Reminders->empty()) row.Reminders = g->Reminders;
  if (g->Tags && !g->Tags->empty()) row.Tags = g->Tags;
  // The five texts share one column as a single JSON document, written with a newline at its end.
  if (g->AlertFormats) {
    json::WriteOptions options;
    options.trailingNewline = true;
    row.AlertFormats = json::Write(g->AlertFormats->ToJSON(), options);
  }
  return row;
}

ContactGroup contactGroupFromDB(const db::ContactGroup& row) {
  ContactGroup g;
  g.CID = std::string(kGroupPrefix) + std::to_string(row.ContactGroupID);
  // One empty slot per severity. The escalations are not part of this row, so all five are still
  // empty on return.
  g.Escalations.emplace(5);
  g.AggregationWindow = row.AggWindow;
  g.Name = row.Name;
  g.GroupType = row.GroupType;
  g.AlwaysSendClear = row.AlwaysSendClear;
  g.LastModified = row.LastModifiedOn.value_or(0);
  if (row.LastModifiedBy) g.LastModifiedBy = std::string(kUserPrefix) + std::to_string(*row.LastModifiedBy);
  // No stored reminders become five zeros, one for each severity, so slot i can be read without a
  // length check.
  g.Reminders = row.Reminders && !row.Reminders->empty() ? *row.Reminders : std::vector<std::int32_t>(5, 0);
  g.Tags = row.Tags && !row.Tags->empty() ? *row.Tags : std::vector<std::string>();
  if (row.AlertFormats) {
    auto doc = json::Read(*row.AlertFormats);
    // Formats are read leniently: a text that does not parse, or parses to something other than an
    // object, leaves the group without formats and raises no error.
    if (doc && doc->is_object()) {
      AlertFormats formats;
      auto text = [&doc](const char* key) -> std::optional<std::string> {
        auto it = doc->find(key);
        // A format of the wrong type is dropped alone; the others are still read.
        if (it == doc->end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
      };
      formats.LongMessage = text("long_message");
      formats.LongSubject = text("long_subject");
      formats.LongSummary = text("long_summary");
      formats.ShortMessage = text("short_message");
      formats.ShortSummary = text("short_summary");
      // When no format survives, the field stays absent, so a stored "{}" looks the same as no
      // formats at all.
      if (formats.LongMessage || formats.LongSubject || formats.LongSummary || formats.ShortMessage ||
          formats.ShortSummary) {
        g.AlertFormats = std::move(formats);
      }
    }
  }
  return g;
}

errors::Result<db::UserContact> userContactToDB(const UserContact* c) {
  if (c == nullptr) return std::unexpected(errors::Validation("contact_group", "user_contact", "value must not be nil"));
  db::UserContact row;
  row.ContactMethod = c->Method;
  // An empty user reference leaves UserID at its initial value; refusing that is left to the
  // caller or the row's own check.
  if (!c->UserCID.empty()) {
    auto id = idAfter(c->UserCID, kUserPrefix);
    if (!id) return std::unexpected(errors::Validation("contact_group user_contact", "user", c->UserCID));
    row.UserID = *id;
  }
  // An empty text is stored as absent, and userContactFromDB gives it back as an empty text.
  if (!c->Info.empty()) row.ContactInfo = c->Info;
  return row;
}

UserContact userContactFromDB(const db::UserContact& row) {
  return UserContact{.Info = row.ContactInfo.value_or(""), .Method = row.ContactMethod,
                     .UserCID = std::string(kUserPrefix) + std::to_string(row.UserID)};
}

errors::Result<db::Escalation> escalationToDB(const Escalation* e) {
  if (e == nullptr) return std::unexpected(errors::Validation("contact_group", "escalation", "value must not be nil"));
  db::Escalation row;
  row.EscalationSeconds = e->After;
  // Priority carries the severity of the slot, which the database row needs because it has no
  // position in a list.
  row.Priority = e->Priority;
  if (!e->ContactGroupCID.empty()) {
    auto id = idAfter(e->ContactGroupCID, kGroupPrefix);
    if (!id) return std::unexpected(errors::Validation("contact_group escalation", "contact_group", e->ContactGroupCID));
    row.EscalationContactGroupID = *id;
  }
  return row;
}

Escalation escalationFromDB(const db::Escalation& row) {
  return Escalation{.After = row.EscalationSeconds,
                    .ContactGroupCID = std::string(kGroupPrefix) + std::to_string(row.EscalationContactGroupID),
                    .Priority = row.Priority};
}

}  // namespace dravik::contact_group
