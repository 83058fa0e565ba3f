/*
 * Converts numeric, histogram and text points to and from JSON, and times to and from their
 * seconds text. Writing picks the layout from the point's format and units; reading fills an
 * existing point in place, so elements of an unexpected type are skipped and leave their field as
 * it was. Times read from JSON are first rendered with three decimals and then go through
 * parseTimestamp, which gives them millisecond precision. Numbers too large for their integer or
 * period are clamped to the nearest bound, while times out of range are refused.
 */
#include "data/points.h"

#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "request/detail/text_values.h"
#include "toolkit/ascii_text.h"
#include "toolkit/checked_time.h"
#include "toolkit/parse_number.h"

namespace dravik::data {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The rollup figures by their member names, in ascending name order (the order the legacy and
// object forms write them in).
struct Figure {
  std::string_view name;
  // A pointer to member lets one table serve both reading and writing.
  double NumericData::*field;
};
// Count has no row because it is an integer, not a double; the functions that look figures up by
// name test for "count" first.
constexpr Figure floatFigures[] = {
    {"counter", &NumericData::Counter},
    {"counter2", &NumericData::Counter2},
    {"counter2_stddev", &NumericData::Counter2Stddev},
    {"counter_stddev", &NumericData::CounterStddev},
    {"derivative", &NumericData::Derivative},
    {"derivative2", &NumericData::Derivative2},
    {"derivative2_stddev", &NumericData::Derivative2Stddev},
    {"derivative_stddev", &NumericData::DerivativeStddev},
    {"stddev", &NumericData::Stddev},
    {"value", &NumericData::Value},
};

// Matches exact lower-case names, so names taken from a format are lower-cased before they get
// here. The result points into the static table and stays valid.
const Figure* floatFigure(std::string_view name) {
  for (const auto& f : floatFigures)
    if (f.name == name) return &f;
  return nullptr;
}

// The member of a figure, null without data; none for a name that is no figure.
std::optional<json::Value> figureOf(const std::optional<NumericData>& data, std::string_view name) {
  // A known name without data gives a JSON null, an unknown name gives nullopt. The tuple form
  // writes null for both, the object form leaves the unknown name out.
  if (name == "count") return data ? json::Value(data->Count) : json::Value();
  if (const auto* f = floatFigure(name)) return data ? json::Value((*data).*(f->field)) : json::Value();
  return std::nullopt;
}

// The timestamp of a written point: milliseconds as an integer, or the seconds text as a number.
errors::Result<json::Value> timestampOf(PointTime t, std::string_view units, std::string_view object) {
  // The cast drops anything below a millisecond: 170.2507 s is written as 170250.
  if (units == "ms") return json::Value(duration_cast<milliseconds>(t.time_since_epoch()).count());
  const std::string text = formatTimestamp(t);
  // Parsing the text back gives a JSON number that agrees with the text form: 170 s and 250 ms
  // becomes "170.250" and then 170.25.
  auto n = toolkit::ParseFloat(text);
  if (!n) return std::unexpected(errors::Validation(object, "time", text));
  return json::Value(*n);
}

errors::Error readerError(std::string_view message) { return errors::New(errors::ErrInvalidValue, std::string(message)); }

errors::Result<json::Value> readJSON(std::string_view text) {
  auto v = json::ReadAll(text);
  if (!v) return std::unexpected(readerError(v.error().message));
  return std::move(*v);
}

errors::Result<json::Value> readList(std::string_view text, std::string_view object, std::size_t length) {
  auto v = readJSON(text);
  if (!v) return v;
  if (!v->is_array()) return std::unexpected(readerError(fmt::format("cannot read {} from a non-list value", object)));
  // The length must match exactly, which lets the callers index the elements without further
  // checks.
  if (v->size() != length) return std::unexpected(errors::Validation(object, "length", text));
  return v;
}

// A number read as a time: a text that is no number leaves the time as it was.
errors::Status readTime(const json::Value& v, PointTime& t) {
  if (!v.is_number()) return {};
  // Parsed into a separate result first, so a time that is refused leaves t unchanged.
  auto parsed = timeFromSeconds(v.get<double>());
  if (!parsed) return std::unexpected(parsed.error());
  t = *parsed;
  return {};
}

void setFigure(NumericData& data, std::string_view name, double n) {
  if (name == "count") {
    // A fractional count is cut toward zero, so 3.9 is stored as 3.
    data.Count = truncateClamped(n);
  } else if (const auto* f = floatFigure(name)) {
    data.*(f->field) = n;
  }
}

bool isFigure(std::string_view name) { return name == "count" || floatFigure(name) != nullptr; }

// Whole seconds (toward zero); beyond what nanoseconds hold, the nearest bound.
nanoseconds clampedSeconds(double s) { return toolkit::ToNanosecondsClamped(std::chrono::duration<double>(std::trunc(s))); }

}  // namespace

std::int64_t truncateClamped(double value) {
  if (auto n = request::detail::TruncateToInt64(value)) return *n;
  // NaN has to be caught before the sign test: it compares false with 0 and would otherwise come
  // out as the maximum.
  if (std::isnan(value)) return 0;
  return value < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

PointTime unixSeconds(std::int64_t secs) { return toolkit::ToNanoTimeClamped(std::chrono::sys_seconds(seconds(secs))); }

double secondsOf(nanoseconds d) {
  // The whole seconds are split off first, and the remainder keeps the sign of the duration: -1.5
  // s gives -1 and -500000000 ns, which add up to -1.5.
  const auto whole = duration_cast<seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

std::string formatTimestamp(PointTime t) {
  const auto [whole, ms] = toolkit::SplitSeconds(t);
  if (ms == 0) return fmt::format("{}", whole);
  // The zero padding matters because parseTimestamp reads these digits as a count: 5 ms is written
  // "170.005" and read back as 5.
  return fmt::format("{}.{:03}", whole, ms);
}

errors::Result<PointTime> parseTimestamp(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(errors::New(errors::ErrInvalidValue, fmt::format("unable to parse timestamp {}: {}", text, why)));
  };
  const auto dot = text.find('.');
  // Without a point, dot is npos and the whole text is taken as seconds.
  const std::string_view first = text.substr(0, dot);
  request::detail::IntTextFailure why;
  auto secs = request::detail::ParseDecimalInt64(first, &why);
  if (!secs) return fail(fmt::format("parsing \"{}\": {}", first, why.reason));
  std::int64_t ms = 0;
  if (dot != std::string_view::npos) {
    std::string_view second = text.substr(dot + 1);
    // Anything from a second point on is ignored: "170.250.9" reads as 170 s and 250 ms.
    second = second.substr(0, second.find('.'));
    auto parsed = request::detail::ParseDecimalInt64(second, &why);
    if (!parsed) return fail(fmt::format("parsing \"{}\": {}", second, why.reason));
    ms = *parsed;
  }
  // Nanoseconds since the epoch in 64 bits reach some 292 years either side of it; further times
  // are refused rather than wrapped.
  auto t = toolkit::UnixTime(*secs, ms);
  if (!t) return fail("value out of range");
  return *t;
}

// The three fixed decimals are essential: 170.25 becomes "170.250" and reads as 250 ms, where
// "170.25" would read as 25 ms.
errors::Result<PointTime> timeFromSeconds(double secs) { return parseTimestamp(fmt::format("{:.3f}", secs)); }

json::Value NumericFormat::ToJSON() const {
  json::Value out = json::Value::object();
  out["format"] = Format;
  if (!Fields.empty()) out["format_fields"] = Fields;
  return out;
}

std::string NumericValue::Timestamp() const { return formatTimestamp(Time); }
std::string HistogramValue::Timestamp() const { return formatTimestamp(Time); }
std::string TextValue::Timestamp() const { return formatTimestamp(Time); }

errors::Result<json::Value> NumericValue::MarshalJSON() const {
  // Any format other than tuple or object, the empty one included, falls through to the legacy
  // pair at the end.
  const std::string format = toolkit::ToLowerASCII(Format.Format);
  if (format == "tuple") {
    json::Value out = json::Value::array();
    for (const auto& entry : Format.Fields) {
      const std::string name = toolkit::ToLowerASCII(entry);
      if (name == "time" || name == "timestamp") {
        auto ts = timestampOf(Time, TimestampUnits, "numeric_value");
        if (!ts) return ts;
        out.push_back(std::move(*ts));
      } else {
        // An unknown name still takes up its place as null, so each element's position matches its
        // entry in Fields.
        out.push_back(figureOf(Data, name).value_or(json::Value()));
      }
    }
    return out;
  }
  if (format == "object") {
    // The map sorts the members by name and merges repeats; "time" and "timestamp" both end up as
    // the single member "timestamp".
    std::map<std::string, json::Value> members;
    for (const auto& entry : Format.Fields) {
      const std::string name = toolkit::ToLowerASCII(entry);
      if (name == "time" || name == "timestamp") {
        auto ts = timestampOf(Time, TimestampUnits, "numeric_value");
        if (!ts) return ts;
        members["timestamp"] = std::move(*ts);
      } else if (auto figure = figureOf(Data, name)) {
        members[name] = std::move(*figure);
      }
    }
    json::Value out = json::Value::object();
    for (auto& [name, v] : members) out[name] = std::move(v);
    return out;
  }
  // The legacy pair keeps its timestamp in seconds whatever the units say.
  auto ts = timestampOf(Time, "", "numeric_value");
  if (!ts) return ts;
  json::Value data;
  if (Data) {
    data = json::Value::object();
    data["count"] = Data->Count;
    // The legacy pair carries every figure and does not consult Fields.
    for (const auto& f : floatFigures) data[std::string(f.name)] = (*Data).*(f.field);
  }
  return json::Value::array({std::move(*ts), std::move(data)});
}

errors::Status NumericValue::UnmarshalJSON(std::string_view text) {
  auto v = readJSON(text);
  if (!v) return std::unexpected(v.error());
  if (v->is_object()) {
    for (const auto& [name, member] : v->items()) {
      if (!member.is_number()) continue;
      if (name == "timestamp") {
        if (auto st = readTime(member, Time); !st) return st;
      } else if (isFigure(name)) {
        // Data is created by the first figure found, so an object holding only a timestamp does
        // not turn an absent Data into zeros.
        if (!Data) Data.emplace();
        setFigure(*Data, name, member.get<double>());
      }
    }
    return {};
  }
  if (!v->is_array()) return std::unexpected(readerError("cannot read numeric_value from a value that is no list or object"));
  if (v->size() != 2) return std::unexpected(errors::Validation("numeric_value", "length", text));
  if (auto st = readTime((*v)[0], Time); !st) return st;
  const json::Value& data = (*v)[1];
  if (data.is_object()) {
    for (const auto& [name, member] : data.items()) {
      if (!member.is_number()) continue;
      if (!Data) Data.emplace();
      setFigure(*Data, name, member.get<double>());
    }
  } else if (data.is_number()) {
    // A bare number replaces Data as a whole: [170, 2.5] gives Value 2.5 and zero for every other
    // figure.
    Data = NumericData{.Value = data.get<double>()};
  }
  return {};
}

errors::Result<json::Value> HistogramValue::MarshalJSON() const {
  auto ts = timestampOf(Time, TimestampUnits, "histogram_value");
  if (!ts) return ts;
  // Stays null when there is no Data; an empty bucket map is written as an empty object instead.
  json::Value buckets;
  if (Data) {
    buckets = json::Value::object();
    for (const auto& [bucket, n] : *Data) buckets[bucket] = n;
  }
  return json::Value::array({std::move(*ts), secondsOf(Period), std::move(buckets)});
}

errors::Status HistogramValue::UnmarshalJSON(std::string_view text) {
  auto v = readList(text, "histogram_value", 3);
  if (!v) return std::unexpected(v.error());
  if (auto st = readTime((*v)[0], Time); !st) return st;
  // Fractions of a second are dropped, so a period of 60.9 becomes 60 s.
  if ((*v)[1].is_number()) Period = clampedSeconds((*v)[1].get<double>());
  if ((*v)[2].is_object()) {
    // The buckets are collected apart and then replace the old map, so earlier buckets are not
    // merged in. Entries that are not numbers are left out.
    std::map<std::string, std::int64_t> buckets;
    for (const auto& [bucket, n] : (*v)[2].items())
      if (n.is_number()) buckets[bucket] = truncateClamped(n.get<double>());
    Data = std::move(buckets);
  }
  return {};
}

errors::Result<json::Value> TextValue::MarshalJSON() const {
  auto ts = timestampOf(Time, TimestampUnits, "text_value");
  if (!ts) return ts;
  // Null marks an absent text, which keeps it distinct from an empty one.
  return json::Value::array({std::move(*ts), Value ? json::Value(*Value) : json::Value()});
}

errors::Status TextValue::UnmarshalJSON(std::string_view text) {
  auto v = readList(text, "text_value", 2);
  if (!v) return std::unexpected(v.error());
  if (auto st = readTime((*v)[0], Time); !st) return st;
  if ((*v)[1].is_string()) Value = (*v)[1].get<std::string>();
  return {};
}

}  // namespace dravik::data
