// The checks of a contact group before it is stored: identifiers, the severity slots, each
// contact's method and information, the methods each group type allows and the rules of the
// group types that deliver through outside services.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "contact_group/contact_group.h"
#include "contact_group/db/records.h"
#include "contact_group/detail/contact_info_form.h"
#include "contact_group/store.h"
#include "toolkit/email_address.h"
#include "toolkit/parse_number.h"
#include "toolkit/url_reference.h"

namespace dravik::contact_group {
namespace {

using Refusal = std::unexpected<errors::Error>;

// The text after the prefix must be a decimal 64-bit number.
bool validCID(std::string_view cid, std::string_view prefix) {
  // With the prefix "/user/", "/user/12" leaves "12" and passes, while a bare "12" is refused.
  // Only the form is checked; no row is looked up.
  if (!cid.starts_with(prefix)) return false;
  return toolkit::ParseDecimalInt64(cid.substr(prefix.size())).has_value();
}

// Empty slots are shown as <nil> so that a refusal keeps every position visible, as in "[{10
// /contact_group/7 2} <nil>]" for one filled and one empty slot.
std::string escalationsShown(const std::vector<std::optional<Escalation>>& list) {
  std::vector<std::string> items;
  for (const auto& e : list) {
    items.push_back(e ? fmt::format("{{{} {} {}}}", e->After, e->ContactGroupCID, e->Priority) : "<nil>");
  }
  return fmt::format("[{}]", fmt::join(items, " "));
}

// One contact's information for its method. Refusals show the information with its secrets
// masked.
errors::Status validateContactInfo(const request::Context& ctx, DB* store, std::string_view kind,
                                   std::string_view method, std::string_view info) {
  const std::string object = fmt::format("contact_group {} contact_info", kind);
  const std::string shown = maskContactInfo(info);
  // The refused field is the method followed by the part at fault, such as "http url"; an empty
  // part blames the method's information as a whole.
  auto refuse = [&](std::string_view sub) -> errors::Status {
    return Refusal(errors::Validation(object, sub.empty() ? std::string(method) : fmt::format("{} {}", method, sub),
                                      shown));
  };
  if (method == "sms") {
    // Separators are dropped before counting: "+1 (555) 010-0199" becomes "15550100199", eleven
    // characters, and passes. Letters are kept, so they make the number parse fail.
    std::string digits;
    for (char c : info) {
      if (std::string_view("-+. ()\t\r\n").find(c) == std::string_view::npos) digits += c;
    }
    if (digits.size() < 10 || !toolkit::ParseDecimalInt64(digits)) return refuse("");
    return {};
  }
  if (method == "email") {
    // Only an external contact's information has to parse as an address; for a user contact it is
    // accepted whatever it holds.
    if (kind == "external" && !toolkit::ParseEmailAddress(info)) return refuse("");
    return {};
  }
  if (method == "other") return {};
  // The remaining methods carry several values in one text, split according to the method's form.
  // A method without a form is refused as such, before its information is read.
  auto form = detail::InfoFormOf(method);
  if (!form) return Refusal(errors::Validation(object, "method", method));
  auto values = detail::ParseInfo(*form, info);
  if (!values) return refuse("");
  auto get = [&](std::string_view key) { return detail::Get(*values, key); };

  // These two return here, so a failover group is not looked at for them. The format may be empty,
  // but the request method must be exactly GET or POST.
  if (method == "http" || method == "opsgenie") {
    if (!toolkit::ParseURLReference(get("url"))) return refuse("url");
    if (!get("format").empty() && get("format") != "json" && get("format") != "params") return refuse("format");
    if (get("method") != "GET" && get("method") != "POST") return refuse("method");
    return {};
  }
  if (method == "pagerduty") {
    if (get("account").empty()) return refuse("account");
    if (get("service_key").empty()) return refuse("service_key");
    if (!toolkit::ParseURLReference(get("webhook_url"))) return refuse("webhook_url");
  } else if (method == "victorops") {
    if (get("api_key").empty()) return refuse("api_key");
    if (get("team").empty()) return refuse("team");
    for (auto level : {"critical", "info", "warning"}) {
      // Each level may be left out or be a single digit from 0 to 5: "3" passes, "6" and "03" do
      // not.
      auto v = get(level);
      if (!v.empty() && (v.size() != 1 || v[0] < '0' || v[0] > '5')) return refuse(level);
    }
  } else {
    if (get("channel").empty() || !get("channel").starts_with('#')) return refuse("channel");
    if (get("team").empty()) return refuse("team");
    if (!get("buttons").empty() && get("buttons") != "0" && get("buttons") != "1") return refuse("buttons");
  }

  // "-1" is refused, "0" passes without a lookup, and "12" must name an active group of the
  // account. The lookup runs outside any transaction, on the pool, so the check made inside a
  // save's transaction passes a null store to skip it.
  const auto failover = get("failover_group");
  if (failover.empty()) return {};
  auto id = toolkit::ParseDecimalInt32(failover);
  if (!id || *id < 0) return refuse("failover_group");
  if (*id == 0 || store == nullptr) return {};
  if (auto st = store->VerifyContactGroup(ctx, nullptr, *id); !st) {
    return Refusal(errors::Wrap(st.error(), errors::ErrInvalidValue,
                                fmt::format("invalid {} {} failover_group: {}", object, method, shown)));
  }
  return {};
}

// Opsgenie groups are reached through the http method, so a contact whose own method is "opsgenie"
// fits no group type. An unknown or empty group type is refused here as well.
errors::Status validateContactMethodGroupType(std::string_view groupType, std::string_view method) {
  bool allowed = false;
  if (groupType == "normal" || groupType == "oncall" || groupType == "escalation") {
    allowed = method == "email" || method == "sms" || method == "http";
  } else if (groupType == "opsgenie") {
    allowed = method == "http";
  } else if (groupType == "pagerduty" || groupType == "victorops" || groupType == "slack") {
    allowed = method == groupType;
  } else {
    return Refusal(errors::Validation("contact_group", "group_type", groupType));
  }
  if (!allowed) {
    return Refusal(errors::Validation("contact_group", fmt::format("method for group type: {}", groupType), method));
  }
  return {};
}

// Besides checking, this rewrites fields of PagerDuty groups. When an existing group is saved, the
// run before the transaction changes only a merged copy; the run inside it changes the record that
// is written.
errors::Status specialContactGroupValidations(ContactGroup& g) {
  if (!g.GroupType) return {};
  const std::string& type = *g.GroupType;
  if (type == "normal" || type == "oncall" || type == "escalation") return {};
  const std::vector<UserContact> noUsers;
  const std::vector<ExternalContact> noExternal;
  // An absent list is read as an empty one, so a missing external list fails the exactly-one rules
  // below just as an empty list does.
  const auto& users = g.Contacts && g.Contacts->Users ? *g.Contacts->Users : noUsers;
  const auto& external = g.Contacts && g.Contacts->External ? *g.Contacts->External : noExternal;
  auto noUserContacts = [&]() -> errors::Status {
    if (users.empty()) return {};
    return Refusal(errors::Validation("contact_group", "user contacts",
                                      fmt::format("are not allowed for {} contact groups", type)));
  };

  if (type == "opsgenie") {
    if (auto st = noUserContacts(); !st) return st;
    if (external.size() != 1 || external[0].Method != "http") {
      return Refusal(errors::Validation("contact_group", "external contacts",
                                        fmt::format("exactly one http contact is required for {} contact groups", type)));
    }
    return {};
  }
  if (type == "pagerduty") {
    // The long message or long summary takes precedence: when either is set, the other three
    // formats are cleared.
    if (g.AlertFormats && (g.AlertFormats->LongMessage || g.AlertFormats->LongSummary)) {
      g.AlertFormats->LongSubject.reset();
      g.AlertFormats->ShortMessage.reset();
      g.AlertFormats->ShortSummary.reset();
    }
    // Forced to 0 whatever the caller sent or the stored group had.
    g.AggregationWindow = 0;
    if (g.Escalations) {
      // Five empty slots pass. Slots merged from the stored group count too, so turning a group
      // with escalations into this type requires sending the slots empty.
      for (const auto& slot : *g.Escalations) {
        if (slot) {
          return Refusal(errors::Validation("contact_group", "escalations",
                                            "escalations for PagerDuty contact groups are managed through PagerDuty"));
        }
      }
    }
  }
  // PagerDuty groups continue here with the remaining types, for which the contact method has the
  // same name as the group type.
  if (auto st = noUserContacts(); !st) return st;
  if (external.size() != 1 || external[0].Method != type) {
    return Refusal(errors::Validation(
        "contact_group", "external contacts",
        fmt::format("exactly one {} contact is required for {} contact groups", type, type)));
  }
  return {};
}

}  // namespace

errors::Status Escalation::Validate() const {
  if (!ContactGroupCID.empty() && !validCID(ContactGroupCID, "/contact_group/")) {
    return Refusal(errors::Validation("contact_group escalation", "contact_group", ContactGroupCID));
  }
  // The service places a stored escalation at index Priority - 1 of the five slots, so 1 goes to
  // the first and 5 to the last.
  if (Priority < 1 || Priority > 5) return Refusal(errors::Validation("contact_group escalation", "priority", Priority));
  return {};
}

errors::Status ExternalContact::Validate(const request::Context& ctx, DB* store) const {
  // The method is checked first because it selects the rules for the information.
  if (!db::IsContactMethod(Method)) return Refusal(errors::New(errors::ErrInvalidValue, "invalid external contact method"));
  return validateContactInfo(ctx, store, "external", Method, Info);
}

errors::Status UserContact::Validate(const request::Context& ctx, DB* store) const {
  if (!db::IsContactMethod(Method)) return Refusal(errors::New(errors::ErrInvalidValue, "invalid user contact method"));
  // Whether the user belongs to the account is asked separately, by the service's
  // checkForeignReferences.
  if (!UserCID.empty() && !validCID(UserCID, "/user/")) {
    return Refusal(errors::New(errors::ErrInvalidValue, "invalid contact group user contact CID"));
  }
  return validateContactInfo(ctx, store, "user", Method, Info);
}

// Each contact is checked by itself and then against the group type, external contacts before
// users, and the first refusal is returned.
errors::Status Contacts::Validate(const request::Context& ctx, DB* store, std::string_view groupType) const {
  if (External) {
    for (const auto& c : *External) {
      if (auto st = c.Validate(ctx, store); !st) return st;
      if (auto st = validateContactMethodGroupType(groupType, c.Method); !st) return st;
    }
  }
  if (Users) {
    for (const auto& c : *Users) {
      if (auto st = c.Validate(ctx, store); !st) return st;
      if (auto st = validateContactMethodGroupType(groupType, c.Method); !st) return st;
    }
  }
  return {};
}

// The group-type rules run last because they may change the record: a group refused by an earlier
// check is left as it was. The service calls this with a store before its transaction and, for an
// existing group, again with none inside it.
errors::Status ContactGroup::Validate(const request::Context& ctx, DB* store) {
  if (!CID.empty() && !validCID(CID, "/contact_group/")) return Refusal(errors::Validation("contact_group", "_cid", CID));
  if (!LastModifiedBy.empty() && !validCID(LastModifiedBy, "/user/")) {
    return Refusal(errors::Validation("contact_group", "_last_modified_by", LastModifiedBy));
  }
  if (Escalations) {
    // Empty slots count towards the five, so a shorter list is refused rather than filled up.
    if (Escalations->size() != 5) {
      return Refusal(errors::Validation("contact_group", "escalations length", escalationsShown(*Escalations)));
    }
    for (const auto& slot : *Escalations) {
      if (!slot) continue;
      if (auto st = slot->Validate(); !st) return st;
    }
  }
  if (Reminders && Reminders->size() != 5) {
    return Refusal(errors::Validation("contact_group", "reminders length", fmt::format("[{}]", fmt::join(*Reminders, " "))));
  }
  if (Contacts) {
    // A group without a type is held to the normal rules: email, sms or http contacts.
    if (auto st = Contacts->Validate(ctx, store, GroupType.value_or("normal")); !st) return st;
  }
  if (!GroupType) return {};
  // The empty string is refused whatever IsGroupType says of it. An unknown type gets this far
  // only when the group has no contacts, since the contact checks refuse it too.
  if (!db::IsGroupType(*GroupType) || *GroupType == "") {
    return Refusal(errors::Validation("contact_group", "group_type", *GroupType));
  }
  return specialContactGroupValidations(*this);
}

}  // namespace dravik::contact_group
