// The records the metric service answers and reads: the full metric, its short form, the latest
// values, the item of the search view and the count-only answer; the conversion of a tag-search
// item into a metric and of a metric from a request body into the store's row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"
#include "metric/db/records.h"
#include "tolvarkit/tags.h"

namespace dravik::metric {

// One latest value, written as [time, value] (value null when absent).
struct LatestNumeric {
  std::int64_t Time = 0;
  std::optional<double> Value{};
  json::Value ToJSON() const;
  static errors::Result<LatestNumeric> FromJSON(const json::Value& value);
  bool operator==(const LatestNumeric&) const = default;
};
struct LatestText {
  std::int64_t Time = 0;
  std::optional<std::string> Value{};
  json::Value ToJSON() const;
  static errors::Result<LatestText> FromJSON(const json::Value& value);
  bool operator==(const LatestText&) const = default;
};
// The value is the database's encoded histogram text.
struct LatestHistogram {
  std::int64_t Time = 0;
  std::optional<std::string> Value{};
  json::Value ToJSON() const;
  static errors::Result<LatestHistogram> FromJSON(const json::Value& value);
  bool operator==(const LatestHistogram&) const = default;
};

struct Latest {
  std::vector<LatestNumeric> Numeric{};      // "numeric"
  std::vector<LatestText> Text{};            // "text"
  std::vector<LatestHistogram> Histogram{};  // "histogram"
  json::Value ToJSON() const;
  static errors::Result<Latest> FromJSON(const json::Value& value);
  bool operator==(const Latest&) const = default;
};

using Activity = std::vector<std::vector<std::int64_t>>;

struct SearchData;
struct MinMetric;

struct Metric {
  std::string CID{};                      // "_cid"
  std::int32_t AccountID = 0;             // not written
  bool Active = false;                    // "_active"
  std::string BrokerName{};               // "_check_broker"
  std::string CheckCID{};                 // "_check"
  bool CheckActive = false;               // "_check_active"
  std::string CheckBundleCID{};           // "_check_bundle"
  std::string CheckBundleName{};          // "_display_name"
  std::string CheckModule{};              // "_check_module"
  std::vector<std::string> CheckTags{};   // "_check_tags", null when empty
  std::string CheckTarget{};              // "_check_target"
  std::string CheckUUID{};                // "_check_uuid"
  std::string Histogram{};                // "_histogram", left out when empty
  std::string MetricName{};               // "_metric_name"
  std::string MetricType{};               // "_metric_type"
  std::string Status{};                   // "_status", left out when empty
  std::optional<std::string> Units{};     // "units", left out when absent
  metric::Activity Activity{};            // "activity", left out when empty
  std::optional<metric::Latest> Latest{};  // "latest", left out when absent

  json::Value ToJSON() const;
  // Fields not in the record are ignored; a member of the wrong kind fails with the reader's text,
  // a malformed latest value with its own "InvalidValue".
  static errors::Result<Metric> FromJSON(const json::Value& value);

  // Plain copies into the search view's item and the short form.
  metric::SearchData SearchData() const;
  metric::MinMetric MinMetric() const;
};

struct MinMetric {
  std::string CID{};                       // "_cid"
  std::int32_t AccountID = 0;              // not written
  std::string MetricName{};                // "_metric_name"
  std::string MetricType{};                // "_metric_type"
  std::optional<metric::Latest> Latest{};  // "latest", left out when absent
  json::Value ToJSON() const;
};

// An item of the search view; every key left out when empty or zero.
struct SearchData {
  std::string Type{};
  std::string CheckUUID{};
  std::int32_t CheckID = 0;
  std::int32_t CheckBundleID = 0;
  std::vector<std::string> CheckBundleTags{};
  std::string TavoGroupName{};
  std::string CheckName{};
  std::string CheckModule{};
  std::string Target{};
  std::int32_t AccountID = 0;
  std::string DisplayName{};
  std::string MetricName{};
  metric::Activity Activity{};
  std::optional<metric::Latest> Latest{};
  json::Value ToJSON() const;
};

// The count-only answer; both keys always written.
struct FindTagsCount {
  std::int64_t Count = 0;
  bool Estimate = false;
  json::Value ToJSON() const;
};

// A metric from one tag-search item; active is the caller's window decision. A malformed
// "__check_id" or "__check_bundle_id" fails with "InvalidValue".
errors::Result<Metric> metric(const tolvarkit::FindTagsItem& item, bool active);

// The store's row named by a metric of a request body: its "_cid" wins over "_check",
// "_check_uuid" and "_metric_name" for what it names.
errors::Result<db::Metric> metricToDB(const Metric& m);

// Standard base64 of a text, also accepted wrapped in b"..." or b\"...\"; "InvalidValue"
// "unable to decode base64 string data " followed by the text when it does not decode.
errors::Result<std::string> b64decode(std::string_view text);

// Whether any time of any activity range lies in [start, end]; never when either end is 0 or the
// window is reversed.
bool activeIn(const Activity& activity, std::int64_t start, std::int64_t end);

}  // namespace dravik::metric
