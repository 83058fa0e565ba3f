/*
 * Converts fetch queries to and from their JSON form and posts them to a node for a DF4 answer.
 * Marshalling writes whatever the query holds, even empty lists, while unmarshalling refuses a
 * query without a start, period, count, stream or reduce. FetchValuesContext picks the node,
 * marshals the query, sends it and passes the answer's body to decodeDF4Answer; FetchValues does
 * the same with a default Context.
 */
#include "tolvarkit/fetch.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/json.h"
#include "tolvarkit/client.h"
#include "tolvarkit/codec.h"
#include "tolvarkit/df4.h"
#include "tolvarkit/df4_json.h"
#include "toolkit/checked_time.h"
#include "toolkit/parse_number.h"

namespace tolvarkit {
namespace {

using Value = nlohmann::ordered_json;

// A number given as a stream's uuid, for example, reads "json: cannot unmarshal number into Go
// struct field FetchStream.uuid of type string".
Error typeError(const Value& v, std::string_view field, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}", v.type_name(), field, type));
}

Status readText(const Value& obj, const char* key, std::string_view owner, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(typeError(*it, fmt::format("{}.{}", owner, key), "string"));
  out = it->get<std::string>();
  return {};
}

Status readTexts(const Value& obj, const char* key, std::string_view owner, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return Fail(typeError(*it, fmt::format("{}.{}", owner, key), "[]string"));
  out.clear();
  for (const auto& e : *it) {
    // A null element becomes an empty text instead of being dropped, so the parameters after it
    // keep their positions.
    if (!e.is_string() && !e.is_null()) return Fail(typeError(e, fmt::format("{}.{}", owner, key), "string"));
    out.push_back(e.is_string() ? e.get<std::string>() : std::string());
  }
  return {};
}

Value streamJSON(const FetchStream& s) {
  Value out = Value::object();
  out["uuid"] = s.UUID;
  out["name"] = s.Name;
  out["kind"] = s.Kind;
  // Only the label and the parameters are left out when empty; the other members are written even
  // as empty texts.
  if (!s.Label.empty()) out["label"] = s.Label;
  out["transform"] = s.Transform;
  if (!s.TransformParams.empty()) out["transform_params"] = s.TransformParams;
  return out;
}

Value reduceJSON(const FetchReduce& r) {
  Value out = Value::object();
  out["label"] = r.Label;
  out["method"] = r.Method;
  if (!r.MethodParams.empty()) out["method_params"] = r.MethodParams;
  return out;
}

Result<double> readDouble(const Value& obj, const char* key) {
  auto it = obj.find(key);
  // Missing and null both read as 0, which UnmarshalJSON later reports as a missing start or
  // period.
  if (it == obj.end() || it->is_null()) return 0.0;
  if (!it->is_number()) return Fail(typeError(*it, fmt::format("fetchQueryJSON.{}", key), "float64"));
  return it->get<double>();
}

}  // namespace

std::string FetchQuery::Timestamp() const { return formatTimestamp(Start); }

Result<std::string> FetchQuery::MarshalJSON() const {
  const std::string ts = Timestamp();
  // The start goes out as a number read back from the timestamp text, so the JSON carries just the
  // precision of that text.
  auto start = dravik::toolkit::ParseFloat(ts);
  if (!start) return Fail("invalid fetch start value: " + ts);
  // Whole seconds and the rest are converted apart and then added: 1500 ms gives 1 and 500000000
  // ns, so 1.5.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(Period);
  const double period =
      static_cast<double>(whole.count()) + static_cast<double>((Period - whole).count()) / 1e9;
  Value out = Value::object();
  out["start"] = *start;
  out["period"] = period;
  out["count"] = Count;
  if (Streams.empty()) {
    // An empty list is written as null, not as []. UnmarshalJSON reads both as empty and refuses
    // them.
    out["streams"] = nullptr;
  } else {
    Value list = Value::array();
    for (const auto& s : Streams) list.push_back(streamJSON(s));
    out["streams"] = std::move(list);
  }
  if (Reduce.empty()) {
    out["reduce"] = nullptr;
  } else {
    Value list = Value::array();
    for (const auto& r : Reduce) list.push_back(reduceJSON(r));
    out["reduce"] = std::move(list);
  }
  return dravik::json::Write(out);
}

// Reads all members into locals first, so an error of JSON shape leaves the query untouched. The
// checks after that assign as they go: a missing count is reported when Start and Period have
// already been replaced.
Status FetchQuery::UnmarshalJSON(std::string_view json) {
  auto parsed = dravik::json::ReadAll(json);
  if (!parsed) return Fail(parsed.error().message);
  const Value& v = *parsed;
  // Null passes here, leaves the locals empty and is then refused for its missing start.
  if (!v.is_object() && !v.is_null()) return Fail(typeError(v, "fetchQueryJSON", "object"));
  double start = 0;
  double period = 0;
  std::int64_t count = 0;
  std::vector<FetchStream> streams;
  std::vector<FetchReduce> reduce;
  if (v.is_object()) {
    auto s = readDouble(v, "start");
    if (!s) return Fail(s.error());
    start = *s;
    auto p = readDouble(v, "period");
    if (!p) return Fail(p.error());
    period = *p;
    if (auto it = v.find("count"); it != v.end() && !it->is_null()) {
      // Signed integers fit as they are; unsigned ones must be checked against the signed maximum
      // first. A count of 60.0 is a float and is refused.
      if (it->is_number_integer() && !it->is_number_unsigned()) {
        count = it->get<std::int64_t>();
      } else if (it->is_number_unsigned() && it->get<std::uint64_t>() <= INT64_MAX) {
        count = static_cast<std::int64_t>(it->get<std::uint64_t>());
      } else {
        return Fail(typeError(*it, "fetchQueryJSON.count", "int64"));
      }
    }
    if (auto it = v.find("streams"); it != v.end() && !it->is_null()) {
      if (!it->is_array()) return Fail(typeError(*it, "fetchQueryJSON.streams", "[]tolvarkit.FetchStream"));
      for (const auto& e : *it) {
        FetchStream fs;
        // A null element stays as an empty stream and still counts towards the "at least one
        // stream" check. The reduce list treats null the same way.
        if (!e.is_null()) {
          if (!e.is_object()) return Fail(typeError(e, "fetchQueryJSON.streams", "tolvarkit.FetchStream"));
          Status st = readText(e, "uuid", "FetchStream", fs.UUID);
          if (st) st = readText(e, "name", "FetchStream", fs.Name);
          if (st) st = readText(e, "kind", "FetchStream", fs.Kind);
          if (st) st = readText(e, "label", "FetchStream", fs.Label);
          if (st) st = readText(e, "transform", "FetchStream", fs.Transform);
          if (st) st = readTexts(e, "transform_params", "FetchStream", fs.TransformParams);
          if (!st) return st;
        }
        streams.push_back(std::move(fs));
      }
    }
    if (auto it = v.find("reduce"); it != v.end() && !it->is_null()) {
      if (!it->is_array()) return Fail(typeError(*it, "fetchQueryJSON.reduce", "[]tolvarkit.FetchReduce"));
      for (const auto& e : *it) {
        FetchReduce fr;
        if (!e.is_null()) {
          if (!e.is_object()) return Fail(typeError(e, "fetchQueryJSON.reduce", "tolvarkit.FetchReduce"));
          Status st = readText(e, "label", "FetchReduce", fr.Label);
          if (st) st = readText(e, "method", "FetchReduce", fr.Method);
          if (st) st = readTexts(e, "method_params", "FetchReduce", fr.MethodParams);
          if (!st) return st;
        }
        reduce.push_back(std::move(fr));
      }
    }
  }
  const std::string text(json);
  // Zero stands for missing, so an explicit 0 is refused as well.
  if (start == 0) return Fail("fetch query missing start: " + text);
  // parseTimestamp takes a text, so the start is rounded to milliseconds on the way: 1234.5
  // becomes "1234.500".
  const std::string startText = fmt::format("{:.3f}", start);
  auto at = parseTimestamp(startText);
  if (!at) return Fail(fmt::format("unable to parse timestamp {}: {}", startText, at.error().Text()));
  Start = *at;
  // The test is on the seconds as read. A period of 60.0015 then becomes 60001 ms, the part below
  // a millisecond being cut off.
  if (period == 0) return Fail("fetch query missing period: " + text);
  // Whole milliseconds; a period beyond what nanoseconds hold takes the nearest bound.
  Period = dravik::toolkit::ToNanosecondsClamped(std::chrono::duration<double, std::milli>(std::trunc(period * 1000)));
  if (count == 0) return Fail("fetch query missing count: " + text);
  Count = count;
  if (streams.empty()) return Fail("fetch query requires at least one stream: " + text);
  Streams = std::move(streams);
  if (reduce.empty()) return Fail("fetch query requires at least one reduce: " + text);
  Reduce = std::move(reduce);
  return {};
}

Result<DF4Response> TolvarClient::FetchValuesContext(const Context& ctx, const FetchQuery* query, const Nodes& nodes) {
  NodePtr node;
  // Only the first node given is looked at. Without one, the first stream's metric decides which
  // nodes to choose from, even when other streams follow; with no stream either, the choice is
  // left to GetActiveNode.
  if (!nodes.empty() && nodes.front()) {
    node = nodes.front();
  } else if (query && !query->Streams.empty()) {
    node = GetActiveNode({FindMetricNodeIDs(query->Streams.front().UUID, query->Streams.front().Name)});
  } else {
    node = GetActiveNode();
  }
  if (!node) return Fail("unable to get active node");
  // Checked after the node choice, so a missing node is reported first; that is why the branch
  // above tests the query before using it.
  if (!query) return Fail("invalid fetch query: null");
  auto json = query->MarshalJSON();
  if (!json) return Fail(json.error());
  const std::string body = *json + "\n";
  Headers headers;
  SetHeader(headers, "Content-Type", "application/json");
  // The request gets a view of body, which therefore has to be a named local that outlives the
  // call.
  RequestResult r = DoRequestContext(ctx, node, "POST", "/fetch", std::string_view(body), &headers);
  if (r.Err) return Fail(*r.Err);
  return decodeDF4Answer(r.Body);
}

Result<DF4Response> TolvarClient::FetchValues(const FetchQuery* query, const Nodes& nodes) {
  return FetchValuesContext(Context(), query, nodes);
}

}  // namespace tolvarkit
