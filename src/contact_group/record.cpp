// The contact group's JSON: the written form in declared key order, and the lenient reader of
// request bodies that takes numbers as texts and texts as numbers where callers send either.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "contact_group/contact_group.h"
#include "json/integer.h"
#include "json/stream.h"
#include "toolkit/json_text.h"
#include "toolkit/parse_number.h"

namespace dravik::contact_group {
namespace {

using Refusal = std::unexpected<errors::Error>;

// Returns the unexpected value itself, which converts to the Status of each reader, and puts the
// refused JSON value into the error as text.
Refusal refuse(std::string_view object, std::string_view field, const json::Value& v) {
  return Refusal(errors::Validation(object, field, toolkit::JSONShown(v)));
}

// A number truncated to 32 bits, or a text holding a decimal 32-bit integer.
std::optional<std::int32_t> int32Of(const json::Value& v) {
  // The fraction is cut off, not rounded: 2.9 gives 2 and -2.9 gives -2.
  if (v.is_number()) return json::IntegerOf<std::int32_t>(v, json::Fraction::Truncated);
  if (v.is_string()) return toolkit::ParseDecimalInt32(v.get<std::string>());
  return std::nullopt;
}

// A null gives a list that is present but empty, which ToJSON writes as []. A document without the
// key leaves the field absent, which is written as null.
errors::Status readTextList(const json::Value& v, std::optional<std::vector<std::string>>& out) {
  if (!v.is_array() && !v.is_null()) return refuse("contact_group", "tags", v);
  out.emplace();
  if (v.is_null()) return {};
  for (const auto& e : v) {
    if (e.is_string()) {
      out->push_back(e.get<std::string>());
    } else if (e.is_null()) {
      // A null element keeps its place as an empty text, so the list has as many entries as the
      // input.
      out->emplace_back();
    } else {
      // The error shows the whole list, not just the bad element. Entries already added do no
      // harm, since FromJSON drops the half-read group on failure.
      return refuse("contact_group", "tags", v);
    }
  }
  return {};
}

// Produces exactly five entries whatever the input length, matching the five the group row's check
// demands. Missing ones are zero and those after the fifth are ignored without a check of their
// type: [10, null, "30"] gives 10, 0, 30, 0, 0.
errors::Status readReminders(const json::Value& v, std::optional<std::vector<std::int32_t>>& out) {
  if (!v.is_array() && !v.is_null()) return refuse("contact_group", "reminders", v);
  out = std::vector<std::int32_t>(5, 0);
  if (v.is_null()) return {};
  for (std::size_t i = 0; i < v.size() && i < 5; ++i) {
    const auto& e = v[i];
    if (e.is_null()) continue;
    auto n = (e.is_number() || e.is_string()) ? int32Of(e) : std::nullopt;
    if (!n) return refuse("contact_group", "reminders", v);
    (*out)[i] = *n;
  }
  return {};
}

// A null leaves the field absent, unlike tags and reminders, where null gives a value. A list must
// have exactly five elements and is neither padded nor cut, because the position of an element is
// its severity.
errors::Status readEscalations(const json::Value& v, std::optional<std::vector<std::optional<Escalation>>>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return refuse("contact_group", "escalations", v);
  if (v.size() != 5) return refuse("contact_group", "escalations: must be length 5", v);
  out.emplace(5);
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& e = v[i];
    // An element that is not an object, null included, leaves its slot empty, and the writers put
    // null there so that later slots keep their positions.
    if (!e.is_object()) continue;
    // Severity comes from the position and not from the element: index 0 gives Priority 1 and
    // index 4 gives 5.
    Escalation esc{.Priority = static_cast<std::int32_t>(i + 1)};
    if (auto it = e.find("after"); it != e.end()) {
      // A key that is present must hold a number or a text, so a null "after" is refused while a
      // missing one keeps the default. The same holds for "contact_group" below.
      auto n = (it->is_number() || it->is_string()) ? int32Of(*it) : std::nullopt;
      if (!n) return refuse("contact_group", "escalations", v);
      esc.After = *n;
    }
    if (auto it = e.find("contact_group"); it != e.end()) {
      if (!it->is_string()) return refuse("contact_group", "escalations", v);
      esc.ContactGroupCID = it->get<std::string>();
    }
    (*out)[i] = std::move(esc);
  }
  return {};
}

errors::Status readAlertFormats(const json::Value& v, std::optional<AlertFormats>& out) {
  if (!v.is_object() && !v.is_null()) return refuse("contact_group", "alert_formats", v);
  // Null and an empty object both leave the formats absent, so no "alert_formats" key is written
  // back for them.
  if (v.is_null() || v.empty()) return {};
  if (!out) out.emplace();
  // Pairs each key with the member it fills, so that one loop applies the same rule to all five.
  const std::pair<const char*, std::optional<std::string> AlertFormats::*> keys[] = {
      {"long_message", &AlertFormats::LongMessage},   {"long_subject", &AlertFormats::LongSubject},
      {"long_summary", &AlertFormats::LongSummary},   {"short_message", &AlertFormats::ShortMessage},
      {"short_summary", &AlertFormats::ShortSummary},
  };
  for (const auto& [key, field] : keys) {
    auto it = v.find(key);
    // A null text stays absent in its field, and ToJSON writes it as null again.
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return refuse("contact_group", "alert_formats", v);
    (*out).*field = it->get<std::string>();
  }
  return {};
}

// A text of a contact: a string, or null for an empty one.
errors::Status readContactText(const json::Value& contact, const char* key, std::string_view object,
                               std::string& out) {
  // A missing or null key leaves out untouched. The callers pass members of a contact they have
  // just created, so nothing from an earlier contact can remain there.
  auto it = contact.find(key);
  if (it == contact.end() || it->is_null()) return {};
  if (!it->is_string()) return refuse(object, key, *it);
  out = it->get<std::string>();
  return {};
}

errors::Status readContacts(const json::Value& v, std::optional<Contacts>& out) {
  if (!v.is_object() && !v.is_null()) return refuse("contact_group", "contacts", v);
  if (v.is_null() || v.empty()) return {};
  if (!out) out.emplace();
  if (auto list = v.find("external"); list != v.end()) {
    // The list becomes present as soon as its key exists. A value that is not an array then gives
    // an empty list instead of an error, and elements that are not objects are skipped.
    out->External.emplace();
    if (list->is_array()) {
      for (const auto& e : *list) {
        if (!e.is_object()) continue;
        ExternalContact c;
        if (auto st = readContactText(e, "contact_info", "contact_group external contact", c.Info); !st) return st;
        if (auto st = readContactText(e, "method", "contact_group external contact", c.Method); !st) return st;
        // Has to come after both texts are read, since the method decides which form and which
        // defaults the information gets.
        c.Info = formatContactInfo(c.Method, c.Info);
        out->External->push_back(std::move(c));
      }
    }
  }
  if (auto list = v.find("users"); list != v.end()) {
    out->Users.emplace();
    if (list->is_array()) {
      for (const auto& e : *list) {
        if (!e.is_object()) continue;
        UserContact c;
        if (auto st = readContactText(e, "_contact_info", "contact_group user contact", c.Info); !st) return st;
        if (auto st = readContactText(e, "method", "contact_group user contact", c.Method); !st) return st;
        if (auto it = e.find("user"); it != e.end()) {
          // Null is refused here, while the two texts read above accept it.
          if (!it->is_string()) return refuse("contact_group users contact", "user", *it);
          c.UserCID = it->get<std::string>();
        }
        c.Info = formatContactInfo(c.Method, c.Info);
        out->Users->push_back(std::move(c));
      }
    }
  }
  return {};
}

// "_cid" and "_last_modified_by": a text, or null for none.
errors::Status readID(const json::Value& v, const char* key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return refuse("contact_group", key, v);
  out = v.get<std::string>();
  return {};
}

// Sends one key of the document to its reader. Each branch touches only its own field, so the
// result of a good document does not depend on the order in which the keys arrive.
errors::Status readKey(ContactGroup& g, const std::string& key, const json::Value& v) {
  if (key == "_cid") return readID(v, "_cid", g.CID);
  if (key == "_last_modified_by") return readID(v, "_last_modified_by", g.LastModifiedBy);
  if (key == "_last_modified") {
    // Stays empty for a type that is not accepted as well as for a text that does not parse, so
    // the single test below covers both. Null counts as 0, which the writers leave out.
    std::optional<std::int64_t> n;
    if (v.is_null()) n = 0;
    else if (v.is_number()) n = json::IntegerOf<std::int64_t>(v, json::Fraction::Truncated);
    else if (v.is_string()) n = toolkit::ParseDecimalInt64(v.get<std::string>());
    if (!n) return refuse("contact_group", key, v);
    g.LastModified = *n;
    return {};
  }
  if (key == "name" || key == "group_type") {
    auto& field = key == "name" ? g.Name : g.GroupType;
    // Null gives a present but empty text, which is written back as "", while a missing key leaves
    // the field absent and unwritten.
    if (v.is_null()) field = std::string();
    else if (v.is_string()) field = v.get<std::string>();
    else return refuse("contact_group", key, v);
    return {};
  }
  if (key == "tags") return readTextList(v, g.Tags);
  if (key == "reminders") return readReminders(v, g.Reminders);
  if (key == "escalations") return readEscalations(v, g.Escalations);
  if (key == "alert_formats") return readAlertFormats(v, g.AlertFormats);
  if (key == "contacts") return readContacts(v, g.Contacts);
  if (key == "always_send_clear") {
    // Accepts a boolean, a text that ParseBool understands, or null as false. A number leaves the
    // flag empty and is refused, even 0 or 1.
    std::optional<bool> flag;
    if (v.is_boolean()) flag = v.get<bool>();
    else if (v.is_string()) flag = toolkit::ParseBool(v.get<std::string>());
    else if (v.is_null()) flag = false;
    if (!flag) return refuse("contact_group", key, v);
    g.AlwaysSendClear = flag;
    return {};
  }
  if (key == "aggregation_window") {
    // Null leaves the window absent rather than setting it to 0, so the key is not written back.
    if (v.is_null()) return {};
    auto n = (v.is_number() || v.is_string()) ? int32Of(v) : std::nullopt;
    if (!n) return refuse("contact_group", key, v);
    g.AggregationWindow = n;
    return {};
  }
  // A key that matches none of the names is accepted and ignored, so it does not make the document
  // fail.
  return {};
}

json::Value optionalText(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

}  // namespace

// Reads the whole document into a new group and stops at the first key that fails. The caller gets
// either a complete group or the error, and no partly filled group.
errors::Result<ContactGroup> ContactGroup::FromJSON(const json::Value& doc) {
  if (!doc.is_object()) {
    return std::unexpected(errors::Wrap(errors::New(errors::ErrInvalidValue, "json: cannot unmarshal " +
                                                                                 std::string(doc.type_name()) +
                                                                                 " into an object"),
                                        errors::ErrInvalidValue, "unable to decode contact group value from JSON data"));
  }
  // Keys in sorted order, so that of two bad keys the same one is always reported.
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  ContactGroup g;
  // With both "tags" and "name" bad, "name" is reported. Keys that start with an underscore come
  // before lowercase ones, as the underscore has the smaller character code.
  for (const auto& key : keys) {
    if (auto st = readKey(g, key, doc.at(key)); !st) return std::unexpected(st.error());
  }
  return g;
}

// Writes all five keys each time, with null for an absent text, so the object has the same shape
// however few formats are set.
json::Value AlertFormats::ToJSON() const {
  json::Value out = json::Value::object();
  out["long_message"] = optionalText(LongMessage);
  out["long_subject"] = optionalText(LongSubject);
  out["long_summary"] = optionalText(LongSummary);
  out["short_message"] = optionalText(ShortMessage);
  out["short_summary"] = optionalText(ShortSummary);
  return out;
}

// The order of the assignments is the order of the written keys. WriteJSON repeats the same keys
// and conditions by hand, so a change to one has to be made in the other as well.
json::Value ContactGroup::ToJSON() const {
  json::Value out = json::Value::object();
  if (!CID.empty()) out["_cid"] = CID;
  if (LastModified != 0) out["_last_modified"] = LastModified;
  if (!LastModifiedBy.empty()) out["_last_modified_by"] = LastModifiedBy;
  if (AggregationWindow) out["aggregation_window"] = *AggregationWindow;
  if (AlertFormats) out["alert_formats"] = AlertFormats->ToJSON();
  // Once contacts are present both lists are written, as [] when absent. ToLogJSON relies on this
  // when it looks them up by name.
  if (Contacts) {
    json::Value contacts = json::Value::object();
    json::Value external = json::Value::array();
    // value_or returns a temporary vector, which the range-based for keeps alive until the loop
    // ends.
    for (const auto& c : Contacts->External.value_or(std::vector<ExternalContact>{})) {
      json::Value item = json::Value::object();
      if (!c.Info.empty()) item["contact_info"] = c.Info;
      if (!c.Method.empty()) item["method"] = c.Method;
      external.push_back(std::move(item));
    }
    json::Value users = json::Value::array();
    for (const auto& c : Contacts->Users.value_or(std::vector<UserContact>{})) {
      json::Value item = json::Value::object();
      if (!c.Info.empty()) item["_contact_info"] = c.Info;
      if (!c.Method.empty()) item["method"] = c.Method;
      if (!c.UserCID.empty()) item["user"] = c.UserCID;
      users.push_back(std::move(item));
    }
    contacts["external"] = std::move(external);
    contacts["users"] = std::move(users);
    out["contacts"] = std::move(contacts);
  }
  if (Escalations && !Escalations->empty()) {
    json::Value list = json::Value::array();
    for (const auto& slot : *Escalations) {
      if (!slot) {
        // The null holds the place of an empty slot: with only severity 3 set, the list is null,
        // null, the object, null, null.
        list.push_back(nullptr);
        continue;
      }
      json::Value item = json::Value::object();
      // A zero delay and an empty group are left out, so a slot with neither is written as {} and
      // stays distinct from null.
      if (slot->After != 0) item["after"] = slot->After;
      if (!slot->ContactGroupCID.empty()) item["contact_group"] = slot->ContactGroupCID;
      list.push_back(std::move(item));
    }
    out["escalations"] = std::move(list);
  }
  if (Name) out["name"] = *Name;
  if (Reminders && !Reminders->empty()) out["reminders"] = *Reminders;
  // This key is written in every case: null when the tags are absent and [] when they are present
  // but empty.
  out["tags"] = Tags ? json::Value(*Tags) : json::Value();
  if (GroupType) out["group_type"] = *GroupType;
  // The test is for presence, not for truth, so a flag set to false is still written.
  if (AlwaysSendClear) out["always_send_clear"] = *AlwaysSendClear;
  return out;
}

// Writes the keys of ToJSON in the same order straight to the stream, without first building a
// document in memory. As the stream is written in passing, each Begin call needs its matching End
// on every path, including the skipped and empty cases.
void ContactGroup::WriteJSON(json::Stream& out) const {
  out.BeginObject();
  if (!CID.empty()) out.Key("_cid").Text(CID);
  if (LastModified != 0) out.Key("_last_modified").Integer(LastModified);
  if (!LastModifiedBy.empty()) out.Key("_last_modified_by").Text(LastModifiedBy);
  if (AggregationWindow) out.Key("aggregation_window").Integer(*AggregationWindow);
  if (AlertFormats) {
    out.Key("alert_formats").BeginObject();
    out.Key("long_message").Optional(AlertFormats->LongMessage);
    out.Key("long_subject").Optional(AlertFormats->LongSubject);
    out.Key("long_summary").Optional(AlertFormats->LongSummary);
    out.Key("short_message").Optional(AlertFormats->ShortMessage);
    out.Key("short_summary").Optional(AlertFormats->ShortSummary);
    out.EndObject();
  }
  if (Contacts) {
    out.Key("contacts").BeginObject();
    out.Key("external").BeginArray();
    // Only the elements depend on the list being present. The array is opened and closed outside
    // this test, so an absent list still comes out as [].
    if (Contacts->External)
      for (const auto& c : *Contacts->External) {
        out.BeginObject();
        if (!c.Info.empty()) out.Key("contact_info").Text(c.Info);
        if (!c.Method.empty()) out.Key("method").Text(c.Method);
        out.EndObject();
      }
    out.EndArray();
    out.Key("users").BeginArray();
    if (Contacts->Users)
      for (const auto& c : *Contacts->Users) {
        out.BeginObject();
        if (!c.Info.empty()) out.Key("_contact_info").Text(c.Info);
        if (!c.Method.empty()) out.Key("method").Text(c.Method);
        if (!c.UserCID.empty()) out.Key("user").Text(c.UserCID);
        out.EndObject();
      }
    out.EndArray();
    out.EndObject();
  }
  if (Escalations && !Escalations->empty()) {
    out.Key("escalations").BeginArray();
    for (const auto& slot : *Escalations) {
      if (!slot) {
        // Keeps the position of the later slots, from which readEscalations derives their
        // severity.
        out.Null();
        continue;
      }
      out.BeginObject();
      if (slot->After != 0) out.Key("after").Integer(slot->After);
      if (!slot->ContactGroupCID.empty()) out.Key("contact_group").Text(slot->ContactGroupCID);
      out.EndObject();
    }
    out.EndArray();
  }
  if (Name) out.Key("name").Text(*Name);
  if (Reminders && !Reminders->empty()) {
    out.Key("reminders").BeginArray();
    for (auto n : *Reminders) out.Integer(n);
    out.EndArray();
  }
  out.Key("tags").Optional(Tags);
  if (GroupType) out.Key("group_type").Text(*GroupType);
  if (AlwaysSendClear) out.Key("always_send_clear").Flag(*AlwaysSendClear);
  out.EndObject();
}

// Builds the normal document and then replaces the contact information that maskContactInfo
// changes. The record itself is not modified.
json::Value ContactGroup::ToLogJSON() const {
  // Masked in the document rather than in a copy of the record: a large group's copy is large too.
  // A text that is not empty stays so when masked, so the same keys are written.
  json::Value out = ToJSON();
  if (auto contacts = out.find("contacts"); contacts != out.end()) {
    // The two lists hold their information under different keys, so each list name is paired with
    // its own.
    for (const auto& [list, key] : {std::pair{"external", "contact_info"}, std::pair{"users", "_contact_info"}}) {
      for (auto& item : (*contacts)[list]) {
        auto info = item.find(key);
        // ToJSON leaves the key out for empty information, so such an item has nothing to mask.
        if (info == item.end()) continue;
        // Refers to the string inside the document instead of copying it, so it must not be used
        // once the item has been assigned. The type is certain because ToJSON stores only texts
        // under this key.
        const auto& text = info->get_ref<const std::string&>();
        if (std::string masked = maskContactInfo(text); masked != text) *info = std::move(masked);
      }
    }
  }
  return out;
}

}  // namespace dravik::contact_group
