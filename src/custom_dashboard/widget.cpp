/*
 * Converts widgets between the JSON configuration of the API, the stored record and the text of a
 * response, and finds the metric queries a configuration refers to. UnmarshalJSON takes the
 * identity, type and dashboard out of the document and keeps the whole document as sorted text in
 * Config, which the other methods decode again when they need it. DecodeMetricQueryUUIDs can spare
 * WriteJSON that work: called first, it reads the references and keeps a finished text from the
 * same decode. This relies on appendNormalised giving the same bytes as normalised followed by
 * json::Write.
 */
#include "custom_dashboard/widget.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "custom_dashboard/db/uuid_text.h"
#include "custom_dashboard/detail/json_members.h"
#include "custom_dashboard/detail/written_config.h"

namespace dravik::custom_dashboard {
namespace {

// The value with the members of every object sorted by key and every number as a double; a
// number beyond the double range has no such form.
errors::Result<json::Value> normalised(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::object: {
      std::vector<std::string> keys;
      keys.reserve(value.size());
      for (const auto& [key, member] : value.items()) keys.push_back(key);
      // Sorting here makes the result independent of the order in which the members arrived:
      // {"b":"x","a":"y"} and {"a":"y","b":"x"} give the same text once written. The comparison is
      // by bytes, so "Z" comes before "a".
      std::sort(keys.begin(), keys.end());
      json::Value out = json::Value::object();
      for (const auto& key : keys) {
        auto member = normalised(value.at(key));
        // A failure at any depth ends the whole conversion; no partly converted value is handed
        // out.
        if (!member) return member;
        out[key] = std::move(*member);
      }
      return out;
    }
    case json::Value::value_t::array: {
      json::Value out = json::Value::array();
      for (const auto& element : value) {
        auto item = normalised(element);
        if (!item) return item;
        out.push_back(std::move(*item));
      }
      return out;
    }
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float: {
      // Integers become doubles too, so 7 and 7.0 come out alike. Above 2^53 not every integer has
      // a double of its own: 9007199254740993 becomes 9007199254740992.
      double number = value.get<double>();
      if (!std::isfinite(number)) {
        return std::unexpected(errors::New(errors::ErrInvalidValue, "number out of the range of a double"));
      }
      return json::Value(number);
    }
    default:
      return value;
  }
}

// A text without the prefix comes back unchanged, so callers get the bare id from both a prefixed
// and a bare text.
std::string withoutFirst(std::string text, std::string_view prefix) {
  if (auto at = text.find(prefix); at != std::string::npos) text.erase(at, prefix.size());
  return text;
}

// Shared by the two refusals of decodeConfiguration and the one in DecodeMetricQueryUUIDs, so that
// they have the same kind and outer message and differ only in the decoder's text.
errors::Error configurationRefusal(std::string decoder) {
  return errors::Wrap(detail::DecodeError(std::move(decoder)), errors::ErrInvalidValue,
                      "unable to decode widget configuration");
}

// The members of a configuration decoded the way the metric references are read: the first JSON
// value of the text, null as an empty object.
errors::Result<json::Value> decodeConfiguration(const std::string& config) {
  auto doc = json::Read(config);
  if (!doc) return std::unexpected(configurationRefusal(doc.error().message));
  if (doc->is_null()) return json::Value::object();
  if (!doc->is_object()) return std::unexpected(configurationRefusal(detail::NotAnObject(*doc, "widget configuration")));
  return std::move(*doc);
}

// The "metric_key" of each "metrics" entry of a decoded configuration object.
errors::Result<std::vector<std::string>> metricReferences(const json::Value& config) {
  std::vector<std::string> out;
  auto metrics = config.find("metrics");  // none in null
  // A configuration with no "metrics", or with one that is not an array, has no references and is
  // no failure. Inside an array the rule is strict: one entry without a string "metric_key" fails
  // the whole read.
  if (metrics == config.end() || !metrics->is_array()) return out;
  for (const auto& entry : *metrics) {
    if (!entry.is_object()) {
      return std::unexpected(errors::New(errors::ErrInvalidValue, "widget configuration contains invalid metrics value"));
    }
    auto key = entry.find("metric_key");
    if (key == entry.end() || !key->is_string()) {
      return std::unexpected(
          errors::New(errors::ErrInvalidValue, "widget configuration contains invalid metric_key value"));
    }
    // Keys are kept in document order, with duplicates, and are not checked to be UUIDs: entries
    // with keys a, b, a give a, b, a.
    out.push_back(key->get<std::string>());
  }
  return out;
}

// The text json::Write gives for normalised(value), written without building that copy; false
// where normalised fails.
bool appendNormalised(std::string& out, const json::Value& value) {
  // The branches mirror those of normalised, and a change to one needs the same change in the
  // other. On false, out holds an unfinished text that the caller has to throw away.
  switch (value.type()) {
    case json::Value::value_t::object: {
      using Member = json::Value::object_t::value_type;
      const auto& object = value.get_ref<const json::Value::object_t&>();
      // The opening brace is written by the loop below together with the first member, so an
      // object without members needs its own case. Arrays are handled the same way.
      if (object.empty()) {
        out += "{}";
        return true;
      }
      // A decoded object holds each key once.
      std::vector<const Member*> members;
      members.reserve(object.size());
      // Only pointers are sorted, which avoids copying the members; they stay valid because the
      // document is not changed while it is written.
      for (const auto& member : object) members.push_back(&member);
      std::sort(members.begin(), members.end(), [](const Member* a, const Member* b) { return a->first < b->first; });
      // The separator is the opening brace before the first member and a comma before each later
      // one.
      char separator = '{';
      for (const Member* member : members) {
        out += separator;
        separator = ',';
        json::AppendQuoted(out, member->first);
        out += ':';
        if (!appendNormalised(out, member->second)) return false;
      }
      out += '}';
      return true;
    }
    case json::Value::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return true;
      }
      char separator = '[';
      for (const auto& element : value) {
        out += separator;
        separator = ',';
        if (!appendNormalised(out, element)) return false;
      }
      out += ']';
      return true;
    }
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float: {
      double number = value.get<double>();
      if (!std::isfinite(number)) return false;
      out += json::FormatFloat(number);
      return true;
    }
    default:
      json::AppendValue(out, value);
      return true;
  }
}

}  // namespace

errors::Result<json::Value> Widget::ToJSON() const {
  if (!Config) return std::unexpected(errors::New(errors::ErrInvalidValue, "widget must contain a config value"));
  // ReadAll is stricter than the reading in decodeConfiguration: text after the first value is
  // refused here, although the references of such a configuration can still be read.
  auto doc = json::ReadAll(*Config);
  if (!doc) {
    return std::unexpected(errors::Wrap(detail::DecodeError(doc.error().message), errors::ErrInvalidValue,
                                        "unable to decode widget config JSON"));
  }
  if (!doc->is_object() && !doc->is_null()) {
    return std::unexpected(errors::Wrap(detail::DecodeError(detail::NotAnObject(*doc, "widget configuration")),
                                        errors::ErrInvalidValue, "unable to decode widget config JSON"));
  }
  // A null configuration stays null here, while decodeConfiguration turns it into an empty object.
  auto out = normalised(*doc);
  if (!out) return std::unexpected(errors::Wrap(out.error(), errors::ErrInvalidValue, "unable to decode widget config JSON"));
  return out;
}

// Decodes Config on each call and does not use the kept text; WriteJSON does.
errors::Result<std::string> Widget::MarshalJSON() const {
  auto value = ToJSON();
  if (!value) return std::unexpected(value.error());
  return json::Write(*value);
}

errors::Status Widget::WriteJSON(json::Stream& out) const {
  // The kept text was written with the writer's default escaping.
  if (const std::string* written = Written(); written != nullptr && out.EscapesHTML()) {
    out.Written(*written);
    return {};
  }
  // The value is complete before anything goes to the stream, so a refusal leaves the stream
  // untouched.
  auto value = ToJSON();
  if (!value) return std::unexpected(value.error());
  out.Document(*value);
  return {};
}

// Fills the widget from a configuration document. The members are set one after another, so a
// failure partway leaves CID, and perhaps WidgetType, changed while Config still holds its former
// text. FromJSON drops its widget in that case.
errors::Status Widget::UnmarshalJSON(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(detail::DecodeError(detail::NotAnObject(value, "widget configuration")));
  json::Value object = value;
  std::string uuid;
  // The UUID comes from the document if it has one as a string, else from CID, else it is newly
  // made. A "widget_uuid" of another type counts as absent and is overwritten below.
  if (auto it = object.find("widget_uuid"); it != object.end() && it->is_string()) {
    uuid = it->get<std::string>();
  } else {
    if (!CID.empty()) {
      uuid = withoutFirst(CID, kWidgetPrefix);
    } else {
      auto fresh = db::NewRandomUUID("unable to generate new custom dashboard widget UUID");
      if (!fresh) return std::unexpected(fresh.error());
      uuid = std::move(*fresh);
    }
    // Written into the copied document so that the text in Config names the same widget as CID.
    object["widget_uuid"] = uuid;
  }
  // The UUID text is not checked here, nor is the dashboard's below; Validate tests the form of
  // both.
  CID = std::string(kWidgetPrefix) + uuid;

  auto type = object.find("widget_type");
  if (type == object.end() || !type->is_string()) {
    return std::unexpected(errors::New(errors::ErrInvalidValue, "widget config does not contain widget_type property"));
  }
  WidgetType = type->get<std::string>();
  auto dashboard = object.find("custom_dashboard_uuid");
  if (dashboard == object.end() || !dashboard->is_string()) {
    return std::unexpected(
        errors::New(errors::ErrInvalidValue, "widget config does not contain custom_dashboard_uuid property"));
  }
  CustomDashboard = std::string(kDashboardPrefix) + dashboard->get<std::string>();

  auto sorted = normalised(object);
  if (!sorted) {
    return std::unexpected(errors::Wrap(sorted.error(), errors::ErrInvalidValue, "unable to encode widget config JSON"));
  }
  Config = json::Write(*sorted);
  // The kept text and the mark belong to the former Config. Left in place, they could make
  // WriteJSON send the old configuration.
  WrittenConfig.reset();
  ConfigIsWritten = false;
  return {};
}

// A new widget has no CID, so a document without a "widget_uuid" gets a fresh UUID.
errors::Result<Widget> Widget::FromJSON(const json::Value& value) {
  Widget w;
  if (auto st = w.UnmarshalJSON(value); !st) return std::unexpected(st.error());
  return w;
}

errors::Result<std::vector<std::string>> Widget::GetMetricQueryUUIDs() const {
  // An unset or empty configuration has no references; without this test the empty text would go
  // to the decoder.
  if (!Config || Config->empty()) return std::vector<std::string>();
  auto doc = decodeConfiguration(*Config);
  if (!doc) return std::unexpected(doc.error());
  return metricReferences(*doc);
}

errors::Result<std::vector<std::string>> Widget::DecodeMetricQueryUUIDs() {
  // Cleared before anything else, so that each early return below leaves no kept text from an
  // earlier call.
  WrittenConfig.reset();
  ConfigIsWritten = false;
  if (!Config || Config->empty()) return GetMetricQueryUUIDs();
  // What the server stored itself needs no document.
  if (auto refs = detail::WrittenFormReferences(*Config)) {
    // Config is already in the written form, so a mark is enough and no second copy of the text is
    // kept.
    ConfigIsWritten = true;
    return std::move(*refs);
  }
  // A text that ToJSON's reader refuses (text after the value) still has the references of its
  // first value.
  auto doc = json::ReadAll(*Config);
  // Nothing is kept in this case, so WriteJSON goes through ToJSON and reports the refusal itself.
  if (!doc) return GetMetricQueryUUIDs();
  if (!doc->is_null() && !doc->is_object()) {
    return std::unexpected(configurationRefusal(detail::NotAnObject(*doc, "widget configuration")));
  }
  auto refs = metricReferences(*doc);
  if (!refs) return refs;
  // A number outside the double range spoils only the kept text: the references are still
  // returned, and WriteJSON meets the failure later through ToJSON.
  if (std::string text; appendNormalised(text, *doc)) WrittenConfig = std::move(text);
  return refs;
}

// Checks only what is set: an empty CID and unset optionals pass. The prefix is tested before each
// substr, so the offset lies within the text.
errors::Status Widget::Validate() const {
  if (!CID.empty() && (!CID.starts_with(kWidgetPrefix) || !db::IsUUID(CID.substr(kWidgetPrefix.size())))) {
    return std::unexpected(errors::Validation("widget", "_cid", CID));
  }
  if (CustomDashboard && (!CustomDashboard->starts_with(kDashboardPrefix) ||
                          !db::IsUUID(CustomDashboard->substr(kDashboardPrefix.size())))) {
    return std::unexpected(errors::Validation("widget", "custom_dashboard", *CustomDashboard));
  }
  // Uses the lenient reading, so null and text after the first value pass. The entries of
  // "metrics" are not looked at.
  if (Config && !decodeConfiguration(*Config)) return std::unexpected(errors::Validation("widget", "config", *Config));
  // An empty type counts as blank too, because the search finds no character in it either.
  if (WidgetType && WidgetType->find_first_not_of(" \t\n\v\f\r") == std::string::npos) {
    return std::unexpected(errors::Validation("widget", "widget_type", "must not be blank"));
  }
  return {};
}

// Looks exactly one step into the error: true when the error directly inside carries a foreign
// one. An error with nothing inside gives false, and a foreign error deeper down is not found.
bool IsDecodeFailure(const errors::Error& err) {
  return err.Unwrap() != nullptr && err.Unwrap()->UnwrapForeign() != nullptr;
}

// Does not run Validate and refuses only ids that have no canonical form. A bare UUID without its
// prefix converts here, though Validate would refuse it. An empty CID or an unset dashboard leaves
// the record's field at its default.
errors::Result<db::Widget> widgetToDB(const Widget& w) {
  db::Widget out;
  if (!w.CID.empty()) {
    auto uuid = db::CanonicalUUID(withoutFirst(w.CID, kWidgetPrefix));
    if (!uuid) return std::unexpected(errors::Validation("widget", "cid", w.CID));
    out.WidgetUUID = std::move(*uuid);
  }
  out.Config = w.Config;
  out.WidgetType = w.WidgetType;
  if (w.CustomDashboard) {
    auto uuid = db::CanonicalUUID(withoutFirst(*w.CustomDashboard, kDashboardPrefix));
    if (!uuid) return std::unexpected(errors::Validation("widget", "custom_dashboard", *w.CustomDashboard));
    out.CustomDashboardUUID = std::move(*uuid);
  }
  return out;
}

// Takes the record by value so that its type and configuration can be moved out instead of copied.
Widget widgetFromDB(db::Widget s) {
  Widget w;
  w.CID = std::string(kWidgetPrefix) + s.WidgetUUID;
  // An empty dashboard UUID leaves the optional unset; a prefix with nothing after it would be set
  // and not name a dashboard.
  if (!s.CustomDashboardUUID.empty()) w.CustomDashboard = std::string(kDashboardPrefix) + s.CustomDashboardUUID;
  w.WidgetType = std::move(s.WidgetType);
  // The text is taken over unread, so a stored configuration that does not decode shows up only in
  // the methods that read it.
  w.Config = std::move(s.Config);
  return w;
}

}  // namespace dravik::custom_dashboard
