/*
 * Reads a fetch request from JSON text into a FetchQuery, writes it back with its share id masked,
 * and turns a DF4 answer into graph series. ParseFetchQuery decodes the body and hands the value
 * to UnmarshalJSON, which fills the record only once the whole request has passed. On the way out,
 * DF4Result::GraphResults matches each column with a requested stream by label and builds its
 * points with graphPoint; GraphResultsToJSON then writes the series. Absent data stays apart from
 * empty lists throughout and ends up as null.
 */
#include "data/fetch.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "data/data_query.h"
#include "data/df4_result.h"
#include "json/cut_text.h"
#include "json/integer.h"
#include "toolkit/ascii_text.h"
#include "toolkit/checked_time.h"
#include "toolkit/parse_number.h"
#include "toolkit/sensitive_name.h"

namespace dravik::data {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

errors::Error typeError(std::string_view member, std::string_view want) {
  return errors::New(errors::ErrInvalidValue, fmt::format("member \"{}\" must be {}", member, want));
}

// A text member; null counts as absent.
errors::Status readText(const json::Value& obj, std::string_view name, std::string& out) {
  auto it = obj.find(std::string(name));
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return std::unexpected(typeError(name, "a text"));
  out = it->get<std::string>();
  return {};
}

// An absent or null member leaves the list as it was; a null inside the list is refused like any
// other element that is not a text.
errors::Status readTexts(const json::Value& obj, std::string_view name, std::vector<std::string>& out) {
  auto it = obj.find(std::string(name));
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return std::unexpected(typeError(name, "a list of texts"));
  out.clear();
  for (const auto& v : *it) {
    if (!v.is_string()) return std::unexpected(typeError(name, "a list of texts"));
    out.push_back(v.get<std::string>());
  }
  return {};
}

// Adds to the list and stops at the first bad element, leaving the records read before it in
// place. UnmarshalJSON therefore passes local lists, not its own fields.
template <class T, class Read>
errors::Status readRecords(const json::Value& obj, std::string_view name, std::vector<T>& out, Read read) {
  auto it = obj.find(std::string(name));
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return std::unexpected(typeError(name, "a list of objects"));
  for (const auto& v : *it) {
    if (!v.is_object()) return std::unexpected(typeError(name, "a list of objects"));
    T record;
    if (auto st = read(v, record); !st) return st;
    out.push_back(std::move(record));
  }
  return {};
}

errors::Status readStream(const json::Value& v, FetchStream& s) {
  const std::pair<std::string_view, std::string*> texts[] = {
      {"uuid", &s.UUID}, {"name", &s.Name}, {"kind", &s.Kind}, {"label", &s.Label}, {"transform", &s.Transform}};
  for (const auto& [name, field] : texts) {
    if (auto st = readText(v, name, *field); !st) return st;
  }
  return readTexts(v, "transform_params", s.TransformParams);
}

errors::Status readReduce(const json::Value& v, FetchReduce& r) {
  if (auto st = readText(v, "label", r.Label); !st) return st;
  if (auto st = readText(v, "method", r.Method); !st) return st;
  return readTexts(v, "method_params", r.MethodParams);
}

// An absent number and one of the wrong type both come back as nullopt; only the status tells them
// apart. It is written on failure alone, so several reads can share one status and be checked once
// after the last.
std::optional<double> readNumber(const json::Value& obj, std::string_view name, errors::Status& st) {
  auto it = obj.find(std::string(name));
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) {
    st = std::unexpected(typeError(name, "a number"));
    return std::nullopt;
  }
  return it->get<double>();
}

// Milliseconds to nanoseconds; beyond the type's range, its nearest bound.
nanoseconds clampedMillis(std::int64_t ms) { return toolkit::ToNanosecondsClamped(milliseconds(ms)); }

// A query as a refusal repeats it: its share id masked, then a few hundred bytes of it at most.
std::string shownQuery(std::string_view raw) { return json::CutText(redactShareMember(raw)); }

// The refusal for a member that is absent or has no usable value; it repeats the query through
// shownQuery, so the share id is masked here too.
errors::Error missing(std::string_view what, std::string_view raw) {
  return errors::New(errors::ErrInvalidParameter, fmt::format("{}: {}", what, shownQuery(raw)));
}

// start + i × period seconds, the sum held to the range of the times.
PointTime intervalTime(std::int64_t start, std::int64_t i, std::int64_t period) {
  // Computed in 128 bits, since the product of two 64-bit numbers can leave their range before the
  // bounds are compared. With start 600, i 2 and period 60 the time is 720.
  const __int128 t = static_cast<__int128>(start) + static_cast<__int128>(i) * period;
  if (t > std::numeric_limits<std::int64_t>::max()) return unixSeconds(std::numeric_limits<std::int64_t>::max());
  if (t < std::numeric_limits<std::int64_t>::min()) return unixSeconds(std::numeric_limits<std::int64_t>::min());
  return unixSeconds(static_cast<std::int64_t>(t));
}

// Builds the point for one cell, choosing the point type by the column's kind. A cell whose
// content does not fit the kind still gives a point with its time but without a value; an unknown
// kind gives a null pointer, which pointsToJSON writes as null.
ValuePtr graphPoint(std::string_view kind, const tolvarkit::DF4Value& cell, PointTime t, std::int64_t period) {
  using V = tolvarkit::DF4Value;
  if (kind == "numeric") {
    auto p = std::make_shared<NumericValue>();
    p->TimestampUnits = "ms";
    p->Format = NumericFormat{"tuple", {"timestamp", "value"}};
    p->Time = t;
    if (const double* n = cell.As<double>()) p->Data = NumericData{.Value = *n};
    return p;
  }
  if (kind == "histogram") {
    auto p = std::make_shared<HistogramValue>();
    p->TimestampUnits = "ms";
    p->Time = t;
    p->Period = unixSeconds(period).time_since_epoch();
    // Buckets come either as an object still to be converted or as a finished bucket map. In an
    // object, entries whose count is not a number are left out.
    if (const auto* obj = cell.As<V::Object>()) {
      std::map<std::string, std::int64_t> buckets;
      for (const auto& [bucket, n] : *obj)
        if (const double* count = n.As<double>()) buckets[bucket] = truncateClamped(*count);
      p->Data = std::move(buckets);
    } else if (const auto* ready = cell.As<V::BucketsPtr>(); ready && *ready) {
      p->Data = **ready;
    }
    return p;
  }
  if (kind == "text") {
    auto p = std::make_shared<TextValue>();
    p->TimestampUnits = "ms";
    p->Time = t;
    if (const auto* text = cell.As<std::string>()) {
      p->Value = *text;
    } else if (const auto* list = cell.As<V::List>(); list && !list->empty()) {
      // A list cell holds pairs of an offset in milliseconds and a text. Only the first pair is
      // used: in a row at 720 s, [[1500, "up"], [2000, "down"]] gives "up" at 721.5 s.
      if (const auto* pair = list->front().As<V::List>(); pair && pair->size() >= 2) {
        if (const double* offset = (*pair)[0].As<double>()) {
          const std::int64_t ms = truncateClamped(*offset);
          const auto moved = clampedMillis(ms);
          // Held to the range of the times, as every other time of the form.
          if (moved > nanoseconds(0) ? t <= PointTime::max() - moved : t >= PointTime::min() - moved) {
            p->Time = t + moved;
          } else {
            p->Time = moved > nanoseconds(0) ? PointTime::max() : PointTime::min();
          }
        }
        // The text is read whatever the offset was; without a numeric offset the point keeps the
        // row's own time.
        if (const auto* text = (*pair)[1].As<std::string>()) p->Value = *text;
      }
    }
    return p;
  }
  return nullptr;
}

}  // namespace

// Works on the text, not on a decoded value, so that it also serves bodies that failed to decode.
// An escaped quote does not end the match, and the name, colon and spacing are kept. shownQuery
// calls it before cutting, because a cut inside the share id would remove the closing quote the
// pattern needs.
std::string redactShareMember(std::string_view text) {
  static const RE2 pattern(R"re(("share_id"\s*:\s*)"(?:[^"\\]|\\.)*")re");
  std::string out(text);
  // RE2 reads a backslash in the replacement as a group reference, so RedactedValue must not
  // contain one.
  RE2::GlobalReplace(&out, pattern, fmt::format(R"(\1"{}")", toolkit::RedactedValue));
  return out;
}

// The start goes through the text of Timestamp() and is written as a number. Since the share id is
// written masked, reading this form back does not restore it.
errors::Result<json::Value> FetchQuery::MarshalJSON() const {
  const std::string ts = Timestamp();
  auto start = toolkit::ParseFloat(ts);
  if (!start) return std::unexpected(errors::New(errors::ErrInvalidParameter, "invalid fetch start value: " + ts));
  json::Value out = json::Value::object();
  out["start"] = *start;
  out["period"] = secondsOf(Period);
  out["count"] = Count;
  // Starts as null and becomes an array with the first push_back, so a query without streams
  // writes null, not []. The same holds for reduce below.
  json::Value streams;
  for (const auto& s : Streams) {
    json::Value v = json::Value::object();
    v["uuid"] = s.UUID;
    v["name"] = s.Name;
    v["kind"] = s.Kind;
    if (!s.Label.empty()) v["label"] = s.Label;
    v["transform"] = s.Transform;
    if (!s.TransformParams.empty()) v["transform_params"] = s.TransformParams;
    streams.push_back(std::move(v));
  }
  out["streams"] = std::move(streams);
  json::Value reduce;
  for (const auto& r : Reduce) {
    json::Value v = json::Value::object();
    v["label"] = r.Label;
    v["method"] = r.Method;
    if (!r.MethodParams.empty()) v["method_params"] = r.MethodParams;
    reduce.push_back(std::move(v));
  }
  out["reduce"] = std::move(reduce);
  if (!Format.empty()) out["format"] = Format;
  if (!ShareID.empty()) out["share_id"] = std::string(toolkit::RedactedValue);
  return out;
}

// Everything is read into locals and checked before the first field is assigned, so a refused
// value leaves the record unchanged. Wrong types are reported before missing members; raw serves
// only the messages.
errors::Status FetchQuery::UnmarshalJSON(const json::Value& value, std::string_view raw) {
  if (!value.is_object()) return std::unexpected(errors::New(errors::ErrInvalidValue, "fetch query must be an object"));
  errors::Status st;
  const auto start = readNumber(value, "start", st);
  const auto period = readNumber(value, "period", st);
  // One check covers both reads: if start and period are both of the wrong type, the error names
  // period, which was read last.
  if (!st) return st;
  std::int64_t count = 0;
  if (auto it = value.find("count"); it != value.end() && !it->is_null()) {
    const auto n = json::IntegerOf<std::int64_t>(*it);
    if (!n) return std::unexpected(typeError("count", "a 64-bit integer"));
    count = *n;
  }
  std::vector<FetchStream> streams;
  if (auto s = readRecords(value, "streams", streams, readStream); !s) return s;
  std::vector<FetchReduce> reduce;
  if (auto s = readRecords(value, "reduce", reduce, readReduce); !s) return s;
  std::string format;
  std::string shareID;
  if (auto s = readText(value, "format", format); !s) return s;
  if (auto s = readText(value, "share_id", shareID); !s) return s;

  // A start of 0 counts as missing, as do a period or a count of 0 below.
  if (!start || *start == 0) return std::unexpected(missing("fetch query missing start", raw));
  auto t = timeFromSeconds(*start);
  if (!t) return std::unexpected(t.error());
  if (!period || *period == 0) return std::unexpected(missing("fetch query missing period", raw));
  if (count == 0) return std::unexpected(missing("fetch query missing count", raw));
  if (streams.empty()) return std::unexpected(missing("fetch query requires at least one stream", raw));
  if (reduce.empty()) return std::unexpected(missing("fetch query requires at least one reduce", raw));

  Start = *t;
  // Period arrives in seconds and may have a fraction: 0.25 becomes 250 ms. The clamping steps
  // keep a huge period from overflowing.
  Period = clampedMillis(truncateClamped(*period * 1000));
  Count = count;
  Streams = std::move(streams);
  Reduce = std::move(reduce);
  Format = std::move(format);
  ShareID = std::move(shareID);
  return {};
}

// Each failure is wrapped as ErrInvalidValue with the shown body, including those that
// UnmarshalJSON raises as ErrInvalidParameter.
errors::Result<FetchQuery> ParseFetchQuery(std::string_view body) {
  auto invalid = [&](const errors::Error& inner) {
    return std::unexpected(errors::Wrap(inner, errors::ErrInvalidValue, "invalid query " + shownQuery(body)));
  };
  auto value = json::Read(body);
  if (!value) {
    return std::unexpected(errors::WrapForeign(errors::Foreign{value.error().message, {}}, errors::ErrInvalidValue,
                                               "invalid query " + shownQuery(body)));
  }
  // Caught here so that a null body gets its own message instead of UnmarshalJSON's one about
  // objects.
  if (value->is_null()) return invalid(errors::New(errors::ErrInvalidValue, "no fetch query"));
  // The value's own text when it is all of the body; else its compact form.
  const std::string raw = json::ReadAll(body) ? std::string(toolkit::TrimSpace(body)) : json::Write(*value);
  FetchQuery q;
  if (auto st = q.UnmarshalJSON(*value, raw); !st) return invalid(st.error());
  // The format is normalised here and not in UnmarshalJSON, so a caller that uses the latter
  // directly gets the format as it was sent.
  if (!q.Format.empty()) q.Format = toolkit::ToLowerASCII(toolkit::TrimSpace(q.Format));
  return q;
}

// The uuid, name and kind are written even when empty, the other texts and lists only when filled.
// Data is written in either case, as null when the series has none.
errors::Result<json::Value> GraphResult::ToJSON() const {
  json::Value out = json::Value::object();
  out["uuid"] = UUID;
  out["name"] = Name;
  out["kind"] = Kind;
  if (!Label.empty()) out["label"] = Label;
  if (!Tags.empty()) out["tags"] = Tags;
  if (!Transform.empty()) out["transform"] = Transform;
  if (!TransformParams.empty()) out["transform_params"] = TransformParams;
  if (Data) {
    auto points = pointsToJSON(*Data);
    if (!points) return points;
    out["data"] = std::move(*points);
  } else {
    out["data"] = nullptr;
  }
  return out;
}

errors::Result<json::Value> GraphResultsToJSON(const std::optional<std::vector<GraphResult>>& series) {
  // No series at all is null, while an empty list of series is [].
  if (!series) return json::Value();
  json::Value out = json::Value::array();
  for (const auto& s : *series) {
    auto v = s.ToJSON();
    if (!v) return v;
    out.push_back(std::move(*v));
  }
  return out;
}

errors::Result<std::optional<std::vector<GraphResult>>> DF4Result::GraphResults(const FetchQuery& request) const {
  // Columns and meta entries held as lists cannot tell an absent list from an empty one: either
  // empty means there is nothing to draw.
  if (Data.empty() || Meta.empty()) return std::optional<std::vector<GraphResult>>();
  // Columns and meta entries are paired by index, so differing lengths are refused before the loop
  // reads Data[i] and Meta[i] together.
  if (Data.size() != Meta.size()) {
    return std::unexpected(
        errors::Validation("df4_result", "data length", fmt::format("[{} {}]", Data.size(), Meta.size())));
  }
  std::vector<GraphResult> out;
  out.reserve(Data.size());
  for (std::size_t i = 0; i < Data.size(); ++i) {
    const auto& meta = Meta[i];
    GraphResult g;
    g.Name = meta.Label;
    g.Label = meta.Label;
    g.Kind = meta.Kind;
    g.Tags = meta.Tags;
    // The first stream with the column's label wins. Without a match the series keeps the label as
    // its name, and its uuid and transform stay empty.
    for (const auto& s : request.Streams) {
      if (s.Label != meta.Label) continue;
      g.UUID = s.UUID;
      g.Name = s.Name;
      g.Transform = s.Transform;
      g.TransformParams = s.TransformParams;
      break;
    }
    const auto& values = Data[i].Values;
    // A column without values leaves Data unset, which ToJSON writes as null.
    if (!values.empty()) {
      std::vector<ValuePtr> points;
      points.reserve(values.size());
      for (std::size_t j = 0; j < values.size(); ++j) {
        // The time follows from the value's index and the head's start and period. The number of
        // points is the number of values; the head's count is not consulted.
        points.push_back(graphPoint(meta.Kind, values[j], intervalTime(Head.Start, static_cast<std::int64_t>(j), Head.Period),
                                    Head.Period));
      }
      g.Data = std::move(points);
    }
    out.push_back(std::move(g));
  }
  return std::optional<std::vector<GraphResult>>(std::move(out));
}

}  // namespace dravik::data
