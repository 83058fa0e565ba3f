/*
 * Converts metrics between JSON, tag-search items and the store's row. Reading a body checks the
 * plain members first and the latest values after them, and the first failure ends it with an
 * error. Building a metric from a search item sorts the check tags into named fields and leaves
 * the rest as ordinary tags. The way to the store takes the check and name out of the metric's
 * path-like ids. The helpers at the top are shared by the three kinds of latest value, which
 * differ only in how they accept the value half of the pair.
 */
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "metric/detail/json_read.h"
#include "metric/metric.h"
#include "toolkit/ascii_text.h"
#include "toolkit/parse_number.h"
#include "toolkit/uuid.h"
#include "tolvarkit/base64.h"

namespace dravik::metric {
namespace {

// An empty inner range is written as an empty array, not dropped.
json::Value rangesJSON(const Activity& activity) {
  json::Value out = json::Value::array();
  for (const auto& range : activity) {
    json::Value times = json::Value::array();
    for (auto t : range) times.push_back(t);
    out.push_back(std::move(times));
  }
  return out;
}

// Used for error messages, which show the refused value with characters such as < and & unescaped.
std::string rawJSON(const json::Value& value) {
  json::WriteOptions options;
  options.escapeHTML = false;
  return json::Write(value, options);
}

// Reads [time, value]; kind names the form in the messages ("numeric", "text", "histogram").
template <class Entry, class ReadValue>
errors::Result<Entry> readLatestEntry(const json::Value& value, std::string_view kind, ReadValue&& readValue) {
  if (!value.is_array()) {
    return std::unexpected(errors::New(errors::ErrInvalidValue, fmt::format("unable to decode request JSON: cannot read {} into a latest {} value", value.type_name(), kind)));
  }
  // Exactly two places are required; [5] fails, while [5, null] is a time without a value.
  if (value.size() != 2) {
    return std::unexpected(
        errors::New(errors::ErrInvalidValue, fmt::format("invalid latest {} length: {}", kind, rawJSON(value))));
  }
  const json::Value& time = value[0];
  if (!time.is_number()) {
    return std::unexpected(
        errors::New(errors::ErrInvalidValue, fmt::format("invalid latest {} timestamp: {}", kind, rawJSON(value))));
  }
  Entry entry;
  if (time.is_number_float()) {
    // A fraction is cut toward zero, so 1.7 becomes 1 and -1.7 becomes -1.
    const double t = std::trunc(time.get<double>());
    // The bounds lie just inside the 64-bit range, because casting a double beyond it is
    // undefined. The negated form also refuses NaN, for which both comparisons are false.
    if (!(t >= -9.2e18 && t <= 9.2e18)) {
      return std::unexpected(
          errors::New(errors::ErrInvalidValue, fmt::format("invalid latest {} timestamp: {}", kind, rawJSON(value))));
    }
    // Within the bounds above, the cast can't overflow.
    entry.Time = static_cast<std::int64_t>(t);
  } else if (time.is_number_unsigned() &&
             time.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(
        errors::New(errors::ErrInvalidValue, fmt::format("invalid latest {} timestamp: {}", kind, rawJSON(value))));
  } else {
    // What is left is a signed integer or an unsigned one that fits, so the conversion keeps the
    // number.
    entry.Time = time.get<std::int64_t>();
  }
  // A null skips the kind's own reader and leaves Value absent, the counterpart of the null that
  // latestEntryJSON writes.
  if (!value[1].is_null()) {
    if (!readValue(value[1], entry)) {
      return std::unexpected(
          errors::New(errors::ErrInvalidValue, fmt::format("invalid latest {} value: {}", kind, rawJSON(value))));
    }
  }
  return entry;
}

// Serves both text and histogram entries; a histogram stays in its encoded form and is not decoded
// or checked here.
bool readTextValue(const json::Value& v, auto& entry) {
  if (!v.is_string()) return false;
  entry.Value = v.get<std::string>();
  return true;
}

template <class Entry>
json::Value latestEntryJSON(const Entry& entry) {
  // Both places are written even without a value, since readLatestEntry refuses a pair of any
  // other length.
  json::Value out = json::Value::array();
  out.push_back(entry.Time);
  if (entry.Value) {
    out.push_back(*entry.Value);
  } else {
    out.push_back(nullptr);
  }
  return out;
}

template <class Entry>
errors::Status readLatestList(const json::Value& object, std::string_view key, std::vector<Entry>& out) {
  auto it = object.find(key);
  // A missing or null list leaves out empty and counts as success.
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_array()) {
    return std::unexpected(errors::New(
        errors::ErrInvalidValue,
        fmt::format("unable to decode request JSON: cannot read {} into the field {} of type list", it->type_name(), key)));
  }
  for (const auto& element : *it) {
    // Null elements are not skipped: a null is no array, so the entry's own reader refuses it.
    // Entries read before a failure stay in out, which Latest::FromJSON then discards.
    auto entry = Entry::FromJSON(element);
    if (!entry) return std::unexpected(std::move(entry.error()));
    out.push_back(std::move(*entry));
  }
  return {};
}

template <class Entry>
void putLatestList(json::Value& out, std::string_view key, const std::vector<Entry>& list) {
  // An empty list gets no key, which readLatestList reads back as an empty list.
  if (list.empty()) return;
  json::Value entries = json::Value::array();
  for (const auto& entry : list) entries.push_back(entry.ToJSON());
  out[std::string(key)] = std::move(entries);
}

bool blank(std::string_view text) { return toolkit::TrimSpace(text).empty(); }

// The value of an identifying check tag: base64 in one of its two quoted forms, else as it is.
std::string decodeTagValue(const std::string& value) {
  std::string_view inner;
  // The length test keeps size() - 3 from going below zero for b" alone, whose one quote would
  // serve as both start and end. For b"YWJj" the size is 7, so four characters from position 2 are
  // decoded, giving abc.
  if (value.size() >= 3 && value.starts_with("b\"") && value.ends_with("\"")) {
    inner = std::string_view(value).substr(2, value.size() - 3);
  } else if (value.starts_with("b\\\"") && value.ends_with("\\\"")) {
    // Markers that overlap (b\" alone) leave nothing between them.
    if (value.size() >= 5) inner = std::string_view(value).substr(3, value.size() - 5);
  } else {
    return value;
  }
  auto decoded = tolvarkit::DecodeBase64(inner);
  // A failed decoding yields this text instead of an error. For a name or target it ends up in the
  // field; for an id it isn't a number, so the parse in metric() fails.
  if (!decoded) return "error decoding value";
  return std::move(*decoded);
}

// The number after the first occurrence of the prefix, or none.
std::optional<std::int32_t> idAfter(std::string text, std::string_view prefix) {
  // The prefix is optional: both /check/12 and 12 give 12. The text is taken by value because the
  // erase changes it.
  if (auto at = text.find(prefix); at != std::string::npos) text.erase(at, prefix.size());
  return toolkit::ParseDecimalInt32(text);
}

}  // namespace

json::Value LatestNumeric::ToJSON() const { return latestEntryJSON(*this); }
json::Value LatestText::ToJSON() const { return latestEntryJSON(*this); }
json::Value LatestHistogram::ToJSON() const { return latestEntryJSON(*this); }

// Whole numbers are accepted too and stored as double; a number given as a string is refused.
errors::Result<LatestNumeric> LatestNumeric::FromJSON(const json::Value& value) {
  return readLatestEntry<LatestNumeric>(value, "numeric", [](const json::Value& v, LatestNumeric& entry) {
    if (!v.is_number()) return false;
    entry.Value = v.get<double>();
    return true;
  });
}
errors::Result<LatestText> LatestText::FromJSON(const json::Value& value) {
  return readLatestEntry<LatestText>(value, "text", [](const json::Value& v, LatestText& e) { return readTextValue(v, e); });
}
errors::Result<LatestHistogram> LatestHistogram::FromJSON(const json::Value& value) {
  return readLatestEntry<LatestHistogram>(value, "histogram",
                                          [](const json::Value& v, LatestHistogram& e) { return readTextValue(v, e); });
}

json::Value Latest::ToJSON() const {
  json::Value out = json::Value::object();
  putLatestList(out, "numeric", Numeric);
  putLatestList(out, "text", Text);
  putLatestList(out, "histogram", Histogram);
  return out;
}

errors::Result<Latest> Latest::FromJSON(const json::Value& value) {
  if (!value.is_object()) {
    return std::unexpected(
        errors::New(errors::ErrInvalidValue, "unable to decode request JSON: " + detail::notAnObject(value, "latest")));
  }
  // Lists are read in a fixed order and the first bad one ends the reading, so the error speaks of
  // one list only. An empty object gives a Latest with three empty lists.
  Latest out;
  if (auto st = readLatestList(value, "numeric", out.Numeric); !st) return std::unexpected(std::move(st.error()));
  if (auto st = readLatestList(value, "text", out.Text); !st) return std::unexpected(std::move(st.error()));
  if (auto st = readLatestList(value, "histogram", out.Histogram); !st) return std::unexpected(std::move(st.error()));
  return out;
}

json::Value Metric::ToJSON() const {
  json::Value out = json::Value::object();
  out["_cid"] = CID;
  out["_active"] = Active;
  out["_check_broker"] = BrokerName;
  out["_check"] = CheckCID;
  out["_check_active"] = CheckActive;
  out["_check_bundle"] = CheckBundleCID;
  out["_display_name"] = CheckBundleName;
  out["_check_module"] = CheckModule;
  // The key stays in place with a null when there are no tags, unlike the optional keys below;
  // readTexts takes that null as no tags.
  if (CheckTags.empty()) {
    out["_check_tags"] = nullptr;
  } else {
    out["_check_tags"] = CheckTags;
  }
  out["_check_target"] = CheckTarget;
  out["_check_uuid"] = CheckUUID;
  if (!Histogram.empty()) out["_histogram"] = Histogram;
  out["_metric_name"] = MetricName;
  out["_metric_type"] = MetricType;
  if (!Status.empty()) out["_status"] = Status;
  if (Units) out["units"] = *Units;
  if (!Activity.empty()) out["activity"] = rangesJSON(Activity);
  if (Latest) out["latest"] = Latest->ToJSON();
  return out;
}

errors::Result<Metric> Metric::FromJSON(const json::Value& value) {
  if (!value.is_object()) {
    return std::unexpected(
        errors::New(errors::ErrInvalidValue, "unable to decode request JSON: " + detail::notAnObject(value, "metric")));
  }
  Metric m;
  std::string failure;
  // The && chain stops at the first member of the wrong kind, so failure holds that member's text.
  // No member fills AccountID, which stays 0 for a metric read from a body.
  const bool ok =
      detail::readText(value, "_cid", m.CID, failure) && detail::readFlag(value, "_active", m.Active, failure) &&
      detail::readText(value, "_check_broker", m.BrokerName, failure) &&
      detail::readText(value, "_check", m.CheckCID, failure) &&
      detail::readFlag(value, "_check_active", m.CheckActive, failure) &&
      detail::readText(value, "_check_bundle", m.CheckBundleCID, failure) &&
      detail::readText(value, "_display_name", m.CheckBundleName, failure) &&
      detail::readText(value, "_check_module", m.CheckModule, failure) &&
      detail::readTexts(value, "_check_tags", m.CheckTags, failure) &&
      detail::readText(value, "_check_target", m.CheckTarget, failure) &&
      detail::readText(value, "_check_uuid", m.CheckUUID, failure) &&
      detail::readText(value, "_histogram", m.Histogram, failure) &&
      detail::readText(value, "_metric_name", m.MetricName, failure) &&
      detail::readText(value, "_metric_type", m.MetricType, failure) &&
      detail::readText(value, "_status", m.Status, failure) &&
      detail::readOptionalText(value, "units", m.Units, failure) &&
      detail::readRanges(value, "activity", m.Activity, failure);
  if (!ok) return std::unexpected(errors::New(errors::ErrInvalidValue, "unable to decode request JSON: " + failure));
  // Read apart from the chain because its reader returns a complete error, which is passed on
  // without the prefix used above. A null leaves Latest absent, while an empty object makes it
  // present with empty lists.
  if (auto it = value.find("latest"); it != value.end() && !it->is_null()) {
    auto latest = Latest::FromJSON(*it);
    if (!latest) return std::unexpected(std::move(latest.error()));
    m.Latest = std::move(*latest);
  }
  return m;
}

metric::SearchData Metric::SearchData() const {
  metric::SearchData out;
  out.Type = MetricType;
  out.CheckUUID = CheckUUID;
  // An id that is empty or doesn't parse becomes 0 rather than an error, and SearchData::ToJSON
  // then leaves the key out. metricToDB is stricter and refuses a check id it can't parse.
  out.CheckID = idAfter(CheckCID, "/check/").value_or(0);
  out.CheckBundleID = idAfter(CheckBundleCID, "/check_bundle/").value_or(0);
  out.CheckBundleTags = CheckTags;
  out.TavoGroupName = BrokerName;
  out.CheckModule = CheckModule;
  out.Target = CheckTarget;
  out.AccountID = AccountID;
  out.DisplayName = CheckBundleName;
  out.MetricName = MetricName;
  out.Activity = Activity;
  if (Latest) {
    // Only the lists that hold something are copied.
    metric::Latest copy;
    if (!Latest->Numeric.empty()) copy.Numeric = Latest->Numeric;
    if (!Latest->Text.empty()) copy.Text = Latest->Text;
    if (!Latest->Histogram.empty()) copy.Histogram = Latest->Histogram;
    out.Latest = std::move(copy);
  }
  return out;
}

metric::MinMetric Metric::MinMetric() const {
  // Designated initializers must follow the order in which the members are declared, so reordering
  // MinMetric means reordering this list.
  return metric::MinMetric{.CID = CID, .AccountID = AccountID, .MetricName = MetricName, .MetricType = MetricType,
                           .Latest = Latest};
}

json::Value MinMetric::ToJSON() const {
  json::Value out = json::Value::object();
  out["_cid"] = CID;
  out["_metric_name"] = MetricName;
  out["_metric_type"] = MetricType;
  if (Latest) out["latest"] = Latest->ToJSON();
  return out;
}

json::Value SearchData::ToJSON() const {
  json::Value out = json::Value::object();
  if (!Type.empty()) out["type"] = Type;
  if (!CheckUUID.empty()) out["check_uuid"] = CheckUUID;
  if (CheckID != 0) out["check_id"] = CheckID;
  if (CheckBundleID != 0) out["check_bundle_id"] = CheckBundleID;
  if (!CheckBundleTags.empty()) out["check_bundle_tags"] = CheckBundleTags;
  if (!TavoGroupName.empty()) out["tavo_group_name"] = TavoGroupName;
  if (!CheckName.empty()) out["check_name"] = CheckName;
  if (!CheckModule.empty()) out["check_module"] = CheckModule;
  if (!Target.empty()) out["target"] = Target;
  if (AccountID != 0) out["account_id"] = AccountID;
  if (!DisplayName.empty()) out["display_name"] = DisplayName;
  if (!MetricName.empty()) out["metric_name"] = MetricName;
  if (!Activity.empty()) out["activity"] = rangesJSON(Activity);
  // Presence decides here, not content: a latest whose lists are all empty is still written, as an
  // empty object.
  if (Latest) out["latest"] = Latest->ToJSON();
  return out;
}

json::Value FindTagsCount::ToJSON() const {
  json::Value out = json::Value::object();
  out["count"] = Count;
  out["estimate"] = Estimate;
  return out;
}

bool activeIn(const Activity& activity, std::int64_t start, std::int64_t end) {
  // An end of 0 means unset, so an unfilled window makes nothing active.
  if (start == 0 || end == 0 || end < start) return false;
  for (const auto& range : activity) {
    for (auto t : range) {
      // Both ends are inclusive, and only the listed times are tested, not the span between them.
      // With activity {100, 900}, the window 900 to 1000 matches, but 200 to 300 doesn't.
      if (t >= start && t <= end) return true;
    }
  }
  return false;
}

// Inside this function metric:: still names the namespace, since lookup before :: ignores
// functions.
errors::Result<Metric> metric(const tolvarkit::FindTagsItem& item, bool active) {
  Metric m;
  // The id starts with the check's UUID and is replaced below once a positive check id has been
  // found.
  m.CID = "/metric/" + item.UUID + "_" + item.MetricName;
  m.AccountID = static_cast<std::int32_t>(item.AccountID);
  m.Active = active;
  m.CheckUUID = item.UUID;
  m.MetricName = item.MetricName;
  m.MetricType = item.Type;
  // Either text is non-empty, so Metric::ToJSON writes "_histogram" for metrics built here.
  m.Histogram = item.Type.find("histogram") != std::string::npos ? "true" : "false";

  std::int32_t checkID = 0;
  std::int32_t bundleID = 0;
  for (const auto& tag : item.CheckTags) {
    const auto colon = tag.find(':');
    // A tag without a value keeps only its category: "env:" and "env" both become "env". This
    // comes before the reserved names, so a "__check_id" with a blank value becomes an ordinary
    // tag instead of failing the parse.
    if (colon == std::string::npos || blank(std::string_view(tag).substr(colon + 1))) {
      m.CheckTags.push_back(tag.substr(0, colon));
      continue;
    }
    // Only the first colon splits, so "a:b:c" has the category a and the value b:c. The view
    // points into the item's tag, which outlives the loop step.
    const std::string_view category = std::string_view(tag).substr(0, colon);
    const std::string raw = tag.substr(colon + 1);
    if (category == "__check_id" || category == "__check_bundle_id") {
      // The value is decoded before parsing, but the error below quotes it as it came. If a
      // reserved tag appears twice, the last one wins.
      auto id = toolkit::ParseDecimalInt32(decodeTagValue(raw));
      if (!id) {
        const bool check = category == "__check_id";
        return std::unexpected(errors::New(
            errors::ErrInvalidValue,
            (check ? "unable to parse check ID value " : "unable to parse check bundle ID value ") + raw));
      }
      (category == "__check_id" ? checkID : bundleID) = *id;
    } else if (category == "__check_name") {
      m.CheckBundleName = decodeTagValue(raw);
    } else if (category == "__check_broker") {
      m.BrokerName = decodeTagValue(raw);
    } else if (category == "__check_module") {
      m.CheckModule = decodeTagValue(raw);
    } else if (category == "__check_target") {
      m.CheckTarget = decodeTagValue(raw);
    } else {
      m.CheckTags.push_back(tag);
    }
  }
  m.CheckActive = true;
  // With check id 12 and the name cpu, the metric gets "/check/12" and "/metric/12_cpu". An id of
  // 0 or less leaves the check empty and the UUID in the metric's id.
  if (checkID > 0) {
    m.CheckCID = "/check/" + std::to_string(checkID);
    m.CID = "/metric/" + std::to_string(checkID) + "_" + item.MetricName;
  }
  if (bundleID > 0) m.CheckBundleCID = "/check_bundle/" + std::to_string(bundleID);

  m.Activity = item.Activity;
  if (item.Latest) {
    metric::Latest latest;
    // The item's entries are of other types than the ones here, so they are rebuilt one by one
    // from time and value.
    for (const auto& e : item.Latest->Numeric) latest.Numeric.push_back({e.Time, e.Value});
    for (const auto& e : item.Latest->Text) latest.Text.push_back({e.Time, e.Value});
    for (const auto& e : item.Latest->Histogram) latest.Histogram.push_back({e.Time, e.Value});
    m.Latest = std::move(latest);
  }
  return m;
}

errors::Result<db::Metric> metricToDB(const Metric& m) {
  db::Metric out;
  out.CheckUUID = m.CheckUUID;
  out.MetricName = m.MetricName;
  // Taken as it stands: a metric straight from FromJSON brings account 0.
  out.AccountID = m.AccountID;
  out.Active = m.Active;
  out.Histogram = m.Histogram;
  // This is checked even when "_cid" will replace the id, so a malformed "_check" fails either
  // way.
  if (!m.CheckCID.empty()) {
    auto id = idAfter(m.CheckCID, "/check/");
    if (!id) return std::unexpected(errors::Validation("metric", "check", m.CheckCID));
    out.CheckID = *id;
  }
  // An empty type stays absent in the row instead of being stored as an empty text.
  if (!m.MetricType.empty()) out.Type = m.MetricType;
  if (m.Units) out.Units = m.Units;
  // Runs after the plain copies so that its values overwrite them. Without a "_cid", the fields
  // above go out as they are and the name isn't checked for being blank.
  if (!m.CID.empty()) {
    std::string rest = m.CID;
    // 8 is the length of "/metric/". The prefix may be missing, so "12_cpu" is read like
    // "/metric/12_cpu".
    if (auto at = rest.find("/metric/"); at != std::string::npos) rest.erase(at, 8);
    // The first underscore ends the check's part, since neither a number nor a UUID contains one;
    // the name may hold more. "/metric/12_cpu_user" gives 12 and cpu_user.
    const auto underscore = rest.find('_');
    if (underscore == std::string::npos) return std::unexpected(errors::Validation("metric", "cid", m.CID));
    const std::string idPart = rest.substr(0, underscore);
    const std::string namePart = rest.substr(underscore + 1);
    // The UUID form sets only the UUID and leaves CheckID as "_check" gave it; the number form
    // sets only CheckID and leaves the UUID from "_check_uuid".
    if (auto uuid = toolkit::ParseUUID(idPart)) {
      out.CheckUUID = toolkit::FormatUUID(*uuid);
    } else {
      auto id = toolkit::ParseDecimalInt32(idPart);
      if (!id) return std::unexpected(errors::Validation("metric", "cid check id", idPart));
      out.CheckID = *id;
    }
    // The name is trimmed only on this path, and one of nothing but spaces is refused.
    const std::string_view name = toolkit::TrimSpace(namePart);
    if (name.empty()) return std::unexpected(errors::Validation("metric", "cid metric name", namePart));
    out.MetricName = std::string(name);
  }
  return out;
}

errors::Result<std::string> b64decode(std::string_view text) {
  std::string_view data = text;
  if (data.starts_with("b\"") || (data.starts_with("b\\\"") && data.ends_with("\""))) {
    // The inner trim takes off the leading b and any backslash after it, the outer one the quotes
    // with the closing backslash. Unwrapped text skips this step.
    data = toolkit::TrimSet(toolkit::TrimSet(data, "b\\"), "\\\"");
  }
  auto decoded = tolvarkit::DecodeBase64(data);
  if (!decoded) {
    // The message quotes the text as passed, wrapper included. Unlike decodeTagValue, a failed
    // decoding is an error here.
    return std::unexpected(
        errors::New(errors::ErrInvalidValue, "unable to decode base64 string data " + std::string(text)));
  }
  return std::move(*decoded);
}

}  // namespace dravik::metric
