/*
 * Converts a check bundle between its JSON document and its fields. FromJSON goes through small
 * typed readers that tell an absent or null member from one of the wrong kind, and stops at the
 * first failure. ToJSON builds a document in memory while WriteJSON streams the same members in
 * the same order, so a change to one must be made in the other.
 */
#include "check/bundle.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dravik::check {

namespace {

// A bad period, for example, reads "invalid period value: expected a whole number in range".
errors::Error wrongKind(std::string_view key, std::string_view want) {
  return errors::New(errors::ErrInvalidValue, fmt::format("invalid {} value: expected {}", key, want));
}

// An unset field becomes a JSON null, so its member stays in the document.
template <class T>
json::Value nullable(const std::optional<T>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

// Each reader leaves the field unset for a JSON null or an absent member.
errors::Status readText(const json::Value& doc, const char* key, std::optional<std::string>& out) {
  // The field is not cleared when the member is missing, so callers must pass one that is still
  // unset.
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_string()) return std::unexpected(wrongKind(key, "a text"));
  out = it->get<std::string>();
  return {};
}

// A whole number within the field's range; a fraction or a number out of range is refused, never
// cut or wrapped.
template <class Int>
errors::Status readInteger(const json::Value& doc, const char* key, std::optional<Int>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  const auto refused = [key] { return std::unexpected(wrongKind(key, "a whole number in range")); };
  constexpr auto lo = std::numeric_limits<Int>::min();
  constexpr auto hi = std::numeric_limits<Int>::max();
  // This test must come first, because the library counts unsigned numbers as integers too. Read
  // as signed, 18446744073709551615 would wrap to -1 and pass the range test.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(hi)) return refused();
    out = static_cast<Int>(u);
  } else if (it->is_number_integer()) {
    // For a 32-bit field -2147483648 is accepted and -2147483649 refused.
    const auto i = it->get<std::int64_t>();
    if (i < lo || i > hi) return refused();
    out = static_cast<Int>(i);
  } else if (it->is_number_float()) {
    // 1000.0 is taken as 1000 and 1.5 is refused. The upper bound is tested against -lo because
    // the 64-bit maximum has no exact double: it rounds up to 2^63, which a plain "greater than"
    // test would let through. All tests come before the cast, which is undefined for a value out
    // of range.
    const double d = it->get<double>();
    // -lo (2^31, 2^63) is the first whole double past the range.
    if (!std::isfinite(d) || std::trunc(d) != d || d < static_cast<double>(lo) || d >= -static_cast<double>(lo)) {
      return refused();
    }
    out = static_cast<Int>(d);
  } else {
    return refused();
  }
  return {};
}

// The list is built aside and moved in at the end, so a bad element leaves the field unset. An
// empty array gives a set but empty list, which is not the same as null.
errors::Status readTexts(const json::Value& doc, const char* key, std::optional<std::vector<std::string>>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_array()) return std::unexpected(wrongKind(key, "a list of texts"));
  std::vector<std::string> texts;
  for (const auto& v : *it) {
    if (!v.is_string()) return std::unexpected(wrongKind(key, "a list of texts"));
    texts.push_back(v.get<std::string>());
  }
  out = std::move(texts);
  return {};
}

// A missing name, type or status becomes an empty text, while missing units, result or tags stay
// unset. An empty name is not refused here.
errors::Result<Metric> readMetric(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(wrongKind("metrics", "a list of metrics"));
  Metric m;
  std::optional<std::string> name, type, status;
  // Pairs each text member with the field it fills, so all five follow the same rules and the
  // first of the wrong kind ends the loop.
  for (auto [key, field] : {std::pair{"name", &name}, {"type", &type}, {"status", &status}, {"units", &m.Units},
                            {"result", &m.Result}}) {
    if (auto st = readText(v, key, *field); !st) return std::unexpected(st.error());
  }
  if (auto st = readTexts(v, "tags", m.Tags); !st) return std::unexpected(st.error());
  m.Name = name.value_or("");
  m.Type = type.value_or("");
  m.Status = status.value_or("");
  return m;
}

}  // namespace

// One bad metric refuses the whole list. A null is refused as well, so FromJSON tests for it
// before calling.
errors::Result<std::vector<Metric>> metricsFromJSON(const json::Value& list) {
  if (!list.is_array()) return std::unexpected(wrongKind("metrics", "a list of metrics"));
  std::vector<Metric> metrics;
  for (const auto& v : list) {
    auto m = readMetric(v);
    if (!m) return std::unexpected(m.error());
    metrics.push_back(std::move(*m));
  }
  return metrics;
}

// Ids go to 0, texts and plain lists to empty, optional fields to unset. Written out afterwards,
// "_cid" is an empty text, "_checks" is null and "_check_status" is missing.
void CheckBundle::NullReadOnly() {
  CID.clear();
  AccountID = 0;
  ParentCheckID = 0;
  ParentCheckUUID.clear();
  CheckStatus.clear();
  CheckUUIDs.reset();
  Checks.reset();
  LastModified.reset();
  LastModifiedBy.reset();
  ReverseConnectionURLs.reset();
  GroupsAffected.clear();
}

// Unset fields are written as null, with two exceptions: an empty check status and an unset metric
// limit are left out altogether.
json::Value CheckBundle::ToJSON() const {
  json::Value out = json::Value::object();
  out["_cid"] = CID;
  if (!CheckStatus.empty()) out["_check_status"] = CheckStatus;
  out["_check_uuids"] = nullable(CheckUUIDs);
  out["_checks"] = nullable(Checks);
  out["_created"] = nullable(Created);
  out["_last_modified"] = nullable(LastModified);
  out["_last_modified_by"] = nullable(LastModifiedBy);
  out["_reverse_connection_urls"] = nullable(ReverseConnectionURLs);
  out["brokers"] = nullable(Brokers);
  if (Configuration) {
    json::Value config = json::Value::object();  // items in their order
    // Assigning to a key that is already there replaces its value in place; WriteJSON has to
    // reproduce that by hand.
    for (const auto& item : Configuration->Items) config[item.Key] = item.Value;
    out["config"] = std::move(config);
  } else {
    out["config"] = nullptr;
  }
  out["display_name"] = nullable(DisplayName);
  out["metric_filters"] = nullable(MetricFilters);
  if (MetricLimit) out["metric_limit"] = *MetricLimit;
  if (Metrics) {
    json::Value list = json::Value::array();
    for (const auto& m : *Metrics) list.push_back(m.ToJSON());
    out["metrics"] = std::move(list);
  } else {
    out["metrics"] = nullptr;
  }
  out["notes"] = nullable(Notes);
  out["period"] = nullable(Period);
  out["status"] = nullable(Status);
  out["tags"] = nullable(Tags);
  out["target"] = nullable(Target);
  out["timeout"] = nullable(Timeout);
  out["type"] = nullable(Type);
  return out;
}

// A key once written needs a value, so unset fields still write a null and the members left out
// skip their key too.
void CheckBundle::WriteJSON(json::Stream& out) const {
  out.BeginObject();
  out.Key("_cid").Text(CID);
  if (!CheckStatus.empty()) out.Key("_check_status").Texts(CheckStatus);
  out.Key("_check_uuids").Optional(CheckUUIDs);
  out.Key("_checks").Optional(Checks);
  out.Key("_created").Optional(Created);
  out.Key("_last_modified").Optional(LastModified);
  out.Key("_last_modified_by").Optional(LastModifiedBy);
  out.Key("_reverse_connection_urls").Optional(ReverseConnectionURLs);
  out.Key("brokers").Optional(Brokers);
  out.Key("config");
  if (Configuration) {
    // As in the document: a key given twice keeps its first place and takes its last value.
    const auto& items = Configuration->Items;
    out.BeginObject();
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto same = [&](const ConfigItem& other) { return other.Key == items[i].Key; };
      // With the items a=1, b=2, a=3 the first step writes a with the last value 3, the second
      // writes b as 2, and the third finds an earlier a and is skipped. The result is a=3, b=2.
      if (std::any_of(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(i), same)) continue;
      // The search from the end cannot fail, since item i matches itself; last can be used without
      // a test.
      const auto last = std::find_if(items.rbegin(), items.rend(), same);
      out.Key(items[i].Key).Document(last->Value);
    }
    out.EndObject();
  } else {
    out.Null();
  }
  out.Key("display_name").Optional(DisplayName);
  out.Key("metric_filters");
  if (MetricFilters) {
    out.BeginArray();
    // Each filter is a list of texts, so this writes an array inside the array.
    for (const auto& filter : *MetricFilters) out.Texts(filter);
    out.EndArray();
  } else {
    out.Null();
  }
  if (MetricLimit) out.Key("metric_limit").Integer(*MetricLimit);
  out.Key("metrics");
  if (Metrics) {
    out.BeginArray();
    for (const auto& m : *Metrics) m.WriteJSON(out);
    out.EndArray();
  } else {
    out.Null();
  }
  out.Key("notes").Optional(Notes);
  out.Key("period").Optional(Period);
  out.Key("status").Optional(Status);
  out.Key("tags").Optional(Tags);
  out.Key("target").Optional(Target);
  out.Key("timeout").Optional(Timeout);
  out.Key("type").Optional(Type);
  out.EndObject();
}

// Only the members named here are read; others are ignored without an error. Values are tested for
// kind and integer range, not for meaning, so an empty object gives a bundle with nothing set.
errors::Result<CheckBundle> CheckBundle::FromJSON(const json::Value& doc) {
  if (!doc.is_object()) return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid check bundle: expected an object"));
  CheckBundle b;
  std::optional<std::string> cid;
  std::optional<std::vector<std::string>> status;
  errors::Status st;
  // A status starts as success and each reader runs only while it still is, so the first failure
  // is kept and returned after the chain.
  if (st) st = readText(doc, "_cid", cid);
  if (st) st = readTexts(doc, "_check_status", status);
  if (st) st = readTexts(doc, "_check_uuids", b.CheckUUIDs);
  if (st) st = readTexts(doc, "_checks", b.Checks);
  if (st) st = readInteger(doc, "_created", b.Created);
  if (st) st = readInteger(doc, "_last_modified", b.LastModified);
  if (st) st = readText(doc, "_last_modified_by", b.LastModifiedBy);
  if (st) st = readTexts(doc, "_reverse_connection_urls", b.ReverseConnectionURLs);
  if (st) st = readTexts(doc, "brokers", b.Brokers);
  if (st) st = readText(doc, "display_name", b.DisplayName);
  if (st) st = readInteger(doc, "metric_limit", b.MetricLimit);
  if (st) st = readText(doc, "notes", b.Notes);
  if (st) st = readInteger(doc, "period", b.Period);
  if (st) st = readText(doc, "status", b.Status);
  if (st) st = readTexts(doc, "tags", b.Tags);
  if (st) st = readText(doc, "target", b.Target);
  if (st) st = readText(doc, "type", b.Type);
  if (!st) return std::unexpected(st.error());
  // These two fields are not optional in the bundle, so an absent or null member becomes an empty
  // text or list.
  b.CID = cid.value_or("");
  b.CheckStatus = status.value_or(std::vector<std::string>{});

  // Whole numbers and fractions are both taken, 2 becoming 2.0, and no range is tested here.
  if (auto it = doc.find("timeout"); it != doc.end() && !it->is_null()) {
    if (!it->is_number()) return std::unexpected(wrongKind("timeout", "a number"));
    b.Timeout = it->get<double>();
  }
  // Both levels are tested: [["a","b"],[]] gives a rule of two texts and an empty rule, while
  // ["a"] is refused because its element is not a list.
  if (auto it = doc.find("metric_filters"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(wrongKind("metric_filters", "a list of lists of texts"));
    std::vector<std::vector<std::string>> filters;
    for (const auto& f : *it) {
      if (!f.is_array()) return std::unexpected(wrongKind("metric_filters", "a list of lists of texts"));
      std::vector<std::string> rule;
      for (const auto& part : f) {
        if (!part.is_string()) return std::unexpected(wrongKind("metric_filters", "a list of lists of texts"));
        rule.push_back(part.get<std::string>());
      }
      filters.push_back(std::move(rule));
    }
    b.MetricFilters = std::move(filters);
  }
  if (auto it = doc.find("metrics"); it != doc.end() && !it->is_null()) {
    auto metrics = metricsFromJSON(*it);
    if (!metrics) return std::unexpected(metrics.error());
    b.Metrics = std::move(*metrics);
  }
  // The configuration keeps its own token rules: its member is read again from its JSON text.
  if (auto it = doc.find("config"); it != doc.end() && !it->is_null()) {
    auto config = Config::UnmarshalJSON(json::Write(*it));
    if (!config) return std::unexpected(config.error());
    b.Configuration = std::move(*config);
  }
  return b;
}

}  // namespace dravik::check
