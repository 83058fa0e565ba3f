/*
 * Converts metric values between small JSON arrays and typed records. Reading a rollup or
 * histogram goes through readTuple, which checks the array's length and sets the time before the
 * method looks at the remaining entries. Times pass through a timestamp text in both directions,
 * and timeNumber turns that text back into a number for writing. Text values take a separate path
 * in decodeTextValueResponse, which reads a whole list at once. Absent data is an empty optional,
 * written as null for rollups and histograms.
 */
#include "tolvarkit/values.h"

#include <array>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/json.h"
#include "tolvarkit/codec.h"
#include "toolkit/checked_time.h"
#include "toolkit/parse_number.h"

namespace tolvarkit {
namespace {

using JSON = nlohmann::ordered_json;

// A time in seconds, kept to the nearest millisecond.
Result<ValueTime> timeOf(const JSON& v) {
  // A time that is no number is not an error; it yields the epoch.
  if (!v.is_number()) return ValueTime{};
  // Three fixed decimals do the rounding: 12.3456 becomes "12.346" before it is parsed.
  const std::string text = fmt::format("{:.3f}", v.get<double>());
  auto t = parseTimestamp(text);
  if (!t) return Fail(fmt::format("unable to parse timestamp {}: {}", text, t.error().Text()));
  return *t;
}

// The array of the given length; its first entry, when a number, is the time.
Result<JSON> readTuple(std::string_view json, std::size_t entries, std::string_view lengthMessage, ValueTime& time) {
  auto v = dravik::json::ReadAll(json);
  if (!v) return Fail(v.error().message);
  // The length check also protects the access to entry 0 below and the callers' access to entries
  // 1 and 2.
  if (!v->is_array() || v->size() != entries) return Fail(std::string(lengthMessage) + std::string(json));
  auto t = timeOf((*v)[0]);
  if (!t) return Fail(t.error());
  // The caller's time is written only once the array and its time are accepted, though a later
  // entry can still fail in the caller.
  time = *t;
  return std::move(*v);
}

Result<double> timeNumber(const std::string& timestamp, std::string_view what) {
  auto d = dravik::toolkit::ParseFloat(timestamp);
  if (!d) return Fail(fmt::format("invalid {} value time: {}", what, timestamp));
  return *d;
}

// These names are not the member names of the full rollup object: the type is "derive" where the
// member is "derivative". The match is exact, including case.
constexpr std::array<std::string_view, 11> kRollupTypes = {
    "count", "average", "derive", "counter", "derive2", "counter2",
    "average_stddev", "derive_stddev", "counter_stddev", "derive2_stddev", "counter2_stddev"};

}  // namespace

bool validRollupType(std::string_view type) {
  return std::find(kRollupTypes.begin(), kRollupTypes.end(), type) != kRollupTypes.end();
}

std::string RollupValue::Timestamp() const { return formatTimestamp(Time); }
std::string RollupAllValue::Timestamp() const { return formatTimestamp(Time); }
std::string HistogramValue::Timestamp() const { return formatTimestamp(Time); }

Result<std::string> RollupValue::MarshalJSON() const {
  auto t = timeNumber(Timestamp(), "rollup");
  if (!t) return Fail(t.error());
  // The time goes out as a JSON number, so a value without data at 1.5 seconds has the form [1.5,
  // null].
  JSON out = JSON::array({*t});
  out.push_back(Value ? JSON(*Value) : JSON(nullptr));
  return dravik::json::Write(out);
}

Status RollupValue::UnmarshalJSON(std::string_view json) {
  auto v = readTuple(json, 2, "rollup value should contain two entries: ", Time);
  if (!v) return Fail(v.error());
  // Anything but a number, a text included, reads as no value and not as a failure.
  Value = (*v)[1].is_number() ? std::optional<double>((*v)[1].get<double>()) : std::nullopt;
  return {};
}

Result<std::string> RollupAllValue::MarshalJSON() const {
  auto t = timeNumber(Timestamp(), "rollup");
  if (!t) return Fail(t.error());
  JSON out = JSON::array({*t});
  if (!Data) {
    out.push_back(nullptr);
  } else {
    const RollupAllData& d = *Data;
    JSON o = JSON::object();
    // ordered_json keeps insertion order, so these lines fix the members' order in the output:
    // ascending by bytes, with "counter2" before "counter_stddev" because "2" sorts before "_".
    o["count"] = d.Count;
    o["counter"] = d.Counter;
    o["counter2"] = d.Counter2;
    o["counter2_stddev"] = d.Counter2Stddev;
    o["counter_stddev"] = d.CounterStddev;
    o["derivative"] = d.Derivative;
    o["derivative2"] = d.Derivative2;
    o["derivative2_stddev"] = d.Derivative2Stddev;
    o["derivative_stddev"] = d.DerivativeStddev;
    o["stddev"] = d.Stddev;
    o["value"] = d.Value;
    out.push_back(std::move(o));
  }
  return dravik::json::Write(out);
}

Status RollupAllValue::UnmarshalJSON(std::string_view json) {
  auto v = readTuple(json, 2, "rollup value should contain two entries: ", Time);
  if (!v) return Fail(v.error());
  const JSON& o = (*v)[1];
  if (!o.is_object()) {
    Data.reset();
    return {};
  }
  // Filling a fresh record means that members which are missing or not numbers end up 0 and do not
  // keep values from an earlier read.
  RollupAllData d;
  const std::pair<const char*, double*> fields[] = {
      {"value", &d.Value},           {"stddev", &d.Stddev},
      {"derivative", &d.Derivative}, {"derivative_stddev", &d.DerivativeStddev},
      {"derivative2", &d.Derivative2}, {"derivative2_stddev", &d.Derivative2Stddev},
      {"counter", &d.Counter},       {"counter_stddev", &d.CounterStddev},
      {"counter2", &d.Counter2},     {"counter2_stddev", &d.Counter2Stddev}};
  for (const auto& [key, target] : fields) {
    if (auto it = o.find(key); it != o.end() && it->is_number()) *target = it->get<double>();
  }
  // Count stays out of the table because it is an integer while the table holds pointers to
  // double.
  if (auto it = o.find("count"); it != o.end() && it->is_number()) d.Count = truncateToInt64(it->get<double>());
  Data = d;
  return {};
}

Result<std::string> HistogramValue::MarshalJSON() const {
  auto t = timeNumber(Timestamp(), "histogram");
  if (!t) return Fail(t.error());
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(Period);
  // Whole seconds and the remainder are converted separately: 90.5 s gives 90 plus 500000000 /
  // 1e9. Reading truncates to whole seconds, so such a period comes back as 90 s.
  const double period = static_cast<double>(whole.count()) + static_cast<double>((Period - whole).count()) / 1e9;
  JSON out = JSON::array({*t, period});
  if (!Data) {
    out.push_back(nullptr);
  } else {
    JSON o = JSON::object();
    // An empty map is written as {} and stays distinct from absent data, which is null.
    for (const auto& [k, n] : *Data) o[k] = n;
    out.push_back(std::move(o));
  }
  return dravik::json::Write(out);
}

Status HistogramValue::UnmarshalJSON(std::string_view json) {
  auto v = readTuple(json, 3, "histogram value should contain three entries: ", Time);
  if (!v) return Fail(v.error());
  if ((*v)[1].is_number()) {
    // Whole seconds, truncated.
    auto period = dravik::toolkit::ToNanoseconds(std::chrono::duration<double>(std::trunc((*v)[1].get<double>())));
    // A double can hold far more seconds than a nanosecond count can, so the conversion may fail.
    if (!period) return Fail(fmt::format("histogram period out of range: {}", dravik::json::Write((*v)[1])));
    Period = *period;
  }
  const JSON& o = (*v)[2];
  if (!o.is_object()) {
    Data.reset();
    return {};
  }
  std::map<std::string, std::int64_t> buckets;
  for (const auto& [k, n] : o.items()) {
    // nlohmann counts unsigned numbers as integers too, hence the second test. Unsigned numbers
    // may exceed int64, so they take the truncating branch along with fractions; a bucket that is
    // no number is left out.
    if (n.is_number_integer() && !n.is_number_unsigned()) {
      buckets[k] = n.get<std::int64_t>();
    } else if (n.is_number()) {
      buckets[k] = truncateToInt64(n.get<double>());
    }
  }
  Data = std::move(buckets);
  return {};
}

Result<TextValueResponse> decodeTextValueResponse(std::string_view json) {
  auto v = dravik::json::Read(json);
  if (!v) return Fail("failed to decode JSON response: " + v.error().message);
  TextValueResponse out;
  // A null document is an empty list, not an error.
  if (v->is_null()) return out;
  auto bad = [&] {
    // The doubled braces are fmt's escape and print as "{}".
    return Fail(fmt::format("failed to decode JSON response: json: cannot unmarshal {} into a value of type [][]interface {{}}",
                            v->type_name()));
  };
  if (!v->is_array()) return bad();
  for (const auto& inner : *v) {
    if (!inner.is_array() && !inner.is_null()) return bad();
    // A null or empty inner list still adds an entry, with the epoch as time and no value, so the
    // output has one entry per inner list.
    TextValue tv;
    if (inner.is_array() && !inner.empty() && inner[0].is_number()) {
      // Fractions are cut, not rounded: 10.9 becomes 10 s, unlike rollup times, which keep
      // milliseconds.
      const double seconds = std::trunc(inner[0].get<double>());
      auto time = dravik::toolkit::ToNanoseconds(std::chrono::duration<double>(seconds));
      if (!time) {
        return Fail(fmt::format("failed to decode JSON response: time out of range: {}", dravik::json::Write(inner[0])));
      }
      tv.Time = ValueTime(*time);
    }
    if (inner.is_array() && inner.size() > 1 && inner[1].is_string()) tv.Value = inner[1].get<std::string>();
    out.push_back(std::move(tv));
  }
  return out;
}

}  // namespace tolvarkit
