/*
 * Carries a custom dashboard between the API's JSON, the CustomDashboard struct and the stored
 * record. Incoming JSON passes through FromJSON and then customDashboardToDB; a stored record
 * comes back through customDashboardFromDB and leaves by ToJSON or WriteJSON. Neither record
 * conversion carries widgets or metric queries, so those travel separately. Validate is a step of
 * its own that neither FromJSON nor customDashboardToDB runs, so a decoded dashboard may still
 * break its rules.
 */
#include "custom_dashboard/dashboard.h"

#include <nlohmann/json.hpp>

#include "custom_dashboard/db/uuid_text.h"
#include "custom_dashboard/detail/json_members.h"

namespace dravik::custom_dashboard {

using detail::Nullable;

errors::Result<json::Value> CustomDashboard::ToJSON() const {
  json::Value out = json::Value::object();
  out["_cid"] = CID;
  out["_created"] = Nullable(Created);
  out["_created_by"] = Nullable(CreatedBy);
  out["_last_modified"] = Nullable(LastModified);
  out["_last_modified_by"] = Nullable(LastModifiedBy);
  // Starts as JSON null and becomes an array only when there is an entry, which is how an empty
  // list is written as null and not as []. The widgets below work the same way.
  json::Value metrics;
  if (!Metrics.empty()) {
    metrics = json::Value::array();
    for (const auto& m : Metrics) metrics.push_back(m.ToJSON());
  }
  out["_metrics"] = std::move(metrics);
  json::Value widgets;
  if (!Widgets.empty()) {
    widgets = json::Value::array();
    for (const auto& w : Widgets) {
      auto value = w.ToJSON();
      if (!value) return std::unexpected(value.error());
      widgets.push_back(std::move(*value));
    }
  }
  out["_widgets"] = std::move(widgets);
  out["active"] = Nullable(Active);
  out["private"] = Nullable(Private);
  out["options"] = Nullable(Options);
  out["tabs"] = Nullable(Tabs);
  out["title"] = Nullable(Title);
  return out;
}

// Puts the keys in the order ToJSON adds them, so a key added, moved or dropped in one has to
// change in the other too.
errors::Status CustomDashboard::WriteJSON(json::Stream& out) const {
  out.BeginObject().Key("_cid").Text(CID);
  out.Key("_created").Optional(Created).Key("_created_by").Optional(CreatedBy);
  out.Key("_last_modified").Optional(LastModified).Key("_last_modified_by").Optional(LastModifiedBy);
  out.Key("_metrics");
  if (Metrics.empty()) {
    out.Null();
  } else {
    out.BeginArray();
    for (const auto& m : Metrics) m.WriteJSON(out);
    out.EndArray();
  }
  out.Key("_widgets");
  if (Widgets.empty()) {
    out.Null();
  } else {
    out.BeginArray();
    for (const auto& w : Widgets) {
      if (auto st = w.WriteJSON(out); !st) return st;
    }
    out.EndArray();
  }
  out.Key("active").Optional(Active).Key("private").Optional(Private);
  out.Key("options").Optional(Options).Key("tabs").Optional(Tabs).Key("title").Optional(Title);
  out.EndObject();
  return {};
}

// A JSON null gives a dashboard with nothing set. AccountID is not read, so it stays 0 whatever
// the document holds.
errors::Result<CustomDashboard> CustomDashboard::FromJSON(const json::Value& value) {
  CustomDashboard d;
  if (value.is_null()) return d;
  if (!value.is_object()) return std::unexpected(detail::DecodeError(detail::NotAnObject(value, "custom dashboard")));
  // CID is a plain string while the reader fills an optional, so it is read here first; an absent
  // "_cid" becomes the empty CID, which Validate and customDashboardToDB take as "no UUID yet".
  std::optional<std::string> cid;
  std::string failure;
  // The && chain stops at the first key that cannot be read, so failure holds that key's message
  // and no later one's.
  bool ok = detail::ReadString(value, "_cid", cid, failure) && detail::ReadInt64(value, "_created", d.Created, failure) &&
            detail::ReadString(value, "_created_by", d.CreatedBy, failure) &&
            detail::ReadInt64(value, "_last_modified", d.LastModified, failure) &&
            detail::ReadString(value, "_last_modified_by", d.LastModifiedBy, failure) &&
            detail::ReadBool(value, "active", d.Active, failure) && detail::ReadBool(value, "private", d.Private, failure) &&
            detail::ReadString(value, "options", d.Options, failure) && detail::ReadString(value, "tabs", d.Tabs, failure) &&
            detail::ReadString(value, "title", d.Title, failure);
  if (!ok) return std::unexpected(detail::DecodeError(failure));
  d.CID = cid.value_or("");

  // Gives a null pointer for an absent or null key, the array otherwise, and an error for other
  // kinds: "_widgets": 5 gives "cannot read number into the field _widgets of type list". The
  // pointer looks into value, which must outlive it.
  auto listOf = [&](std::string_view key) -> errors::Result<const json::Value*> {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return nullptr;
    if (!it->is_array()) {
      return std::unexpected(
          detail::DecodeError(fmt::format("cannot read {} into the field {} of type list", it->type_name(), key)));
    }
    return &*it;
  };
  auto metrics = listOf("_metrics");
  if (!metrics) return std::unexpected(metrics.error());
  if (*metrics != nullptr) {
    for (const auto& entry : **metrics) {
      auto m = MetricQuery::FromJSON(entry);
      // A metric query's error is turned into a decoder failure here, while a widget's error below
      // is passed on as it came.
      if (!m) return std::unexpected(detail::DecodeError(m.error()));
      d.Metrics.push_back(std::move(*m));
    }
  }
  auto widgets = listOf("_widgets");
  if (!widgets) return std::unexpected(widgets.error());
  if (*widgets != nullptr) {
    for (const auto& entry : **widgets) {
      if (entry.is_null()) continue;  // a null entry is a widget with nothing to read
      auto w = Widget::FromJSON(entry);
      if (!w) return std::unexpected(w.error());
      d.Widgets.push_back(std::move(*w));
    }
  }
  return d;
}

errors::Status CustomDashboard::Validate() const {
  if (!CID.empty() && (!CID.starts_with(kDashboardPrefix) || !db::IsUUID(CID.substr(kDashboardPrefix.size())))) {
    return std::unexpected(errors::Validation("custom_dashboard", "_cid", CID));
  }
  // An absent title passes, but one that is present needs a character other than white space: ""
  // and "  " are refused, " a " is accepted.
  if (Title && Title->find_first_not_of(" \t\n\v\f\r") == std::string::npos) {
    return std::unexpected(errors::Validation("custom_dashboard", "title", "must not be blank"));
  }
  return {};
}

// An empty CID leaves the record's UUID empty, which the store's save takes as a new dashboard.
// The prefix is optional here, unlike in Validate: a bare UUID is converted too.
errors::Result<db::CustomDashboard> customDashboardToDB(const CustomDashboard& d) {
  db::CustomDashboard out;
  if (!d.CID.empty()) {
    std::string rest = d.CID;
    if (auto at = rest.find(kDashboardPrefix); at != std::string::npos) rest.erase(at, kDashboardPrefix.size());
    auto uuid = db::CanonicalUUID(rest);
    if (!uuid) return std::unexpected(errors::Validation("custom_dashboard", "cid", d.CID));
    out.CustomDashboardUUID = std::move(*uuid);
  }
  out.IsActive = d.Active;
  out.IsPrivate = d.Private;
  out.Title = d.Title;
  out.Tabs = d.Tabs;
  out.Options = d.Options;
  return out;
}

// Turns user ids into paths, so a CreatedBy of 7 becomes "/user/7"; an absent id stays absent. A
// record without an account gives AccountID 0.
CustomDashboard customDashboardFromDB(const db::CustomDashboard& s) {
  CustomDashboard d;
  d.CID = std::string(kDashboardPrefix) + s.CustomDashboardUUID;
  d.AccountID = s.AccountID.value_or(0);
  d.Created = s.CreatedOn;
  if (s.CreatedBy) d.CreatedBy = fmt::format("/user/{}", *s.CreatedBy);
  d.LastModified = s.LastModifiedOn;
  if (s.LastModifiedBy) d.LastModifiedBy = fmt::format("/user/{}", *s.LastModifiedBy);
  d.Active = s.IsActive;
  d.Private = s.IsPrivate;
  d.Options = s.Options;
  d.Tabs = s.Tabs;
  d.Title = s.Title;
  return d;
}

}  // namespace dravik::custom_dashboard
