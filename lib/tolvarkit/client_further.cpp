// The further operations of the database's HTTP interface.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/json.h"
#include "tolvarkit/client.h"
#include "tolvarkit/codec.h"
#include "tolvarkit/detail/path.h"
#include "tolvarkit/further.h"
#include "tolvarkit/tavo/records.h"
#include "toolkit/url_query.h"

namespace tolvarkit {
namespace {

using JSON = nlohmann::ordered_json;
using dravik::toolkit::QueryEscape;

// Turns typed calls into HTTP requests against one chosen node and turns the JSON, XML or text
// replies back into typed results. Each request follows the same path: pick a node, build path and
// body, send, return a request error unchanged, then decode and wrap any decoding error with this
// prefix. Methods ending in Context take the caller's context, and their shorter-named twins pass
// a default-constructed one. Graphite searches, NNT and numeric writes, and series reads each
// funnel into one shared helper that differs only by the strings passed in.
Error decodeFailure(const Error& e) { return Error::Wrap("unable to decode Lumbra response", e); }

// Floors towards negative infinity, so 1.9 s gives "1" and -0.5 s gives "-1"; a plain
// duration_cast would truncate the latter to "0".
std::string seconds(TimePoint t) {
  return std::to_string(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

// Takes the whole request result so that callers can pass DoRequestContext's return value straight
// in. A request error goes back as it came, while a malformed body gets the decoding prefix, which
// lets the two be told apart.
Result<std::vector<GraphiteMetric>> decodeGraphiteMetrics(const RequestResult& r) {
  if (r.Err) return Fail(*r.Err);
  auto v = decodeJSON(r.Body);
  if (!v) return Fail(decodeFailure(v.error()));
  std::vector<GraphiteMetric> out;
  // A JSON null body is a valid empty answer, not an error.
  if (v->is_null()) return out;
  // Every type mismatch below goes through this helper and abandons the whole list; metrics
  // decoded before the bad one are not returned. The argument is a JSON type name for a wrong
  // container and a key name for a wrong field.
  auto bad = [](std::string_view what) {
    return Fail(decodeFailure(Error(fmt::format("failed to decode JSON: json: cannot unmarshal {} into GraphiteMetric", what))));
  };
  if (!v->is_array()) return bad(v->type_name());
  for (const auto& e : *v) {
    GraphiteMetric m;
    // A null element still adds a default metric, so the output has as many entries as the array:
    // [null, {"name":"a"}] gives two.
    if (!e.is_null()) {
      if (!e.is_object()) return bad(e.type_name());
      // An absent key and an explicit null are treated alike: the field keeps its default. Just a
      // present value of the wrong type is an error, and the same holds for the two keys below.
      if (auto it = e.find("leaf"); it != e.end() && !it->is_null()) {
        if (!it->is_boolean()) return bad("leaf");
        m.Leaf = it->get<bool>();
      }
      if (auto it = e.find("name"); it != e.end() && !it->is_null()) {
        if (!it->is_string()) return bad("name");
        m.Name = it->get<std::string>();
      }
      if (auto it = e.find("leaf_data"); it != e.end() && !it->is_null()) {
        if (!it->is_object()) return bad("leaf_data");
        // Values must be strings; a number or null inside leaf_data fails the decode, unlike a
        // null leaf_data itself.
        for (const auto& [k, d] : it->items()) {
          if (!d.is_string()) return bad("leaf_data");
          m.Data[k] = d.get<std::string>();
        }
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The NNT and numeric families answer one read path in one body format, the family named in it.
template <class Values>
Result<Values> decodeSeries(Result<std::string> body, Result<Values> (*decode)(std::string_view, std::string_view),
                            std::string_view family) {
  // The body arrives as a Result so that readSeries can be nested directly in the call. If no node
  // was found or the request failed, that error passes through without the decoding prefix and the
  // decoder never runs.
  if (!body) return Fail(std::move(body.error()));
  auto values = decode(*body, family);
  if (!values) return Fail(decodeFailure(values.error()));
  return values;
}

// A limit of 0 means the same as no options at all: the header is left out instead of being sent
// as "0". A limit of 50 sends "50".
Headers graphiteHeaders(const GraphiteOptions* options) {
  Headers h;
  if (options && options->Limit != 0) SetHeader(h, "X-Tolvar-Advisory-Limit", std::to_string(options->Limit));
  return h;
}

}  // namespace

// The node must be given by the caller; unlike the methods that go through chooseNode, a null node
// is an error here and no substitute is looked for. An empty request list is still posted, as an
// empty array.
Result<LumbraPutResponse> TolvarClient::RebuildActivityContext(const Context& ctx, const NodePtr& node,
                                                               const std::vector<RebuildActivityRequest>& requests) {
  JSON list = JSON::array();
  for (const auto& r : requests) list.push_back(RebuildActivityRequestToJSON(r));
  const std::string body = encodeJSON(list);
  if (!node) return Fail("unable to get active node");
  RequestResult r = DoRequestContext(ctx, node, "POST", "/surrogate/activity_rebuild", std::string_view(body));
  if (r.Err) return Fail(*r.Err);
  auto put = decodeLumbraPutResponse(r.Body);
  if (!put) return Fail(decodeFailure(put.error()));
  // The counters in the reply are handed back unexamined. A successful Result means that the reply
  // could be decoded, so callers have to look at its error counts themselves.
  return put;
}

Result<LumbraPutResponse> TolvarClient::RebuildActivity(const NodePtr& node,
                                                        const std::vector<RebuildActivityRequest>& requests) {
  return RebuildActivityContext(Context(), node, requests);
}

// Shared by the metric and tag searches, which differ only in the path segment given as what.
// Account 7 with prefix "p" and what "tags" yields the segments graphite, 7, p, tags, find,
// followed by the query string.
Result<std::vector<GraphiteMetric>> TolvarClient::graphiteFind(const Context& ctx, std::int64_t accountID,
                                                               std::string_view prefix, std::string_view what,
                                                               std::string_view query, const GraphiteOptions* options,
                                                               const Nodes& nodes) {
  NodePtr node = chooseNode(nodes);
  if (!node) return Fail("unable to get active node");
  // The query is escaped on its own because it is added after segmentPath has built the path; a
  // raw '&' or '#' in it would otherwise end the parameter early.
  const std::string path =
      segmentPath({"graphite", std::to_string(accountID), prefix, what, "find"}) + "?query=" + QueryEscape(query);
  const Headers h = graphiteHeaders(options);
  // With no limit there are no headers, and a null pointer is passed instead of an empty set.
  return decodeGraphiteMetrics(DoRequestContext(ctx, node, "GET", path, std::nullopt, h.empty() ? nullptr : &h));
}

Result<std::vector<GraphiteMetric>> TolvarClient::GraphiteFindMetricsContext(const Context& ctx, std::int64_t accountID,
                                                                             std::string_view prefix,
                                                                             std::string_view query,
                                                                             const GraphiteOptions* options,
                                                                             const Nodes& nodes) {
  return graphiteFind(ctx, accountID, prefix, "metrics", query, options, nodes);
}

Result<std::vector<GraphiteMetric>> TolvarClient::GraphiteFindMetrics(std::int64_t accountID, std::string_view prefix,
                                                                      std::string_view query,
                                                                      const GraphiteOptions* options,
                                                                      const Nodes& nodes) {
  return GraphiteFindMetricsContext(Context(), accountID, prefix, query, options, nodes);
}

Result<std::vector<GraphiteMetric>> TolvarClient::GraphiteFindTagsContext(const Context& ctx, std::int64_t accountID,
                                                                          std::string_view prefix,
                                                                          std::string_view query,
                                                                          const GraphiteOptions* options,
                                                                          const Nodes& nodes) {
  return graphiteFind(ctx, accountID, prefix, "tags", query, options, nodes);
}

Result<std::vector<GraphiteMetric>> TolvarClient::GraphiteFindTags(std::int64_t accountID, std::string_view prefix,
                                                                   std::string_view query,
                                                                   const GraphiteOptions* options, const Nodes& nodes) {
  return GraphiteFindTagsContext(Context(), accountID, prefix, query, options, nodes);
}

Result<GraphiteDatapoints> TolvarClient::GraphiteGetDatapointsContext(const Context& ctx, std::int64_t accountID,
                                                                      std::string_view prefix,
                                                                      const GraphiteLookup* lookup,
                                                                      const GraphiteOptions* options,
                                                                      const Nodes& nodes) {
  // A null lookup is sent as the JSON value null, so the request has a body in either case. The
  // string must outlive the request, which receives just a view of it.
  const std::string body = dravik::json::Write(lookup ? GraphiteLookupToJSON(*lookup) : JSON(nullptr),
                                               {.escapeHTML = true, .trailingNewline = true});
  NodePtr node = chooseNode(nodes);
  if (!node) return Fail("unable to get active node");
  Headers h = graphiteHeaders(options);
  // Added after the optional limit header, so h is never empty at the call below and its address
  // can be passed without the check graphiteFind makes.
  SetHeader(h, "Content-Type", "application/json");
  RequestResult r = DoRequestContext(ctx, node, "POST",
                                     segmentPath({"graphite", std::to_string(accountID), prefix, "series_multi"}),
                                     std::string_view(body), &h);
  if (r.Err) return Fail(*r.Err);
  auto v = decodeJSON(r.Body);
  if (!v) return Fail(decodeFailure(v.error()));
  GraphiteDatapoints out;
  // A null body returns the default-constructed result, with no series.
  if (v->is_null()) return out;
  auto bad = [](std::string_view what) {
    return Fail(decodeFailure(Error(fmt::format("failed to decode JSON: json: cannot unmarshal {} into GraphiteDatapoints", what))));
  };
  if (!v->is_object()) return bad(v->type_name());
  // Pairs each key with the field it fills, so one loop applies the same rules to all three. The
  // pointers refer to the local out, which is why it has to be declared first.
  const std::pair<const char*, std::int64_t*> numbers[] = {{"from", &out.From}, {"to", &out.To}, {"step", &out.Step}};
  for (const auto& [key, target] : numbers) {
    auto it = v->find(key);
    if (it == v->end() || it->is_null()) continue;
    // Only integers are taken: 60 is accepted, while 60.0 parses as floating point and fails with
    // "step" or whichever key held it.
    if (!it->is_number_integer()) return bad(key);
    *target = it->get<std::int64_t>();
  }
  if (auto it = v->find("series"); it != v->end() && !it->is_null()) {
    if (!it->is_object()) return bad("series");
    for (const auto& [name, points] : it->items()) {
      // The entry is created before the null check on purpose of order: a series whose points are
      // null still appears in the result, with an empty list, instead of vanishing.
      auto& list = out.Series[name];
      if (points.is_null()) continue;
      if (!points.is_array()) return bad("series");
      for (const auto& p : points) {
        // A null point keeps its place as a default-constructed entry. Skipping it would shift
        // later points: [1, null, 3] must give three entries with 3 at index 2.
        if (p.is_null()) {
          list.emplace_back();
        } else if (p.is_number()) {
          list.emplace_back(p.get<double>());
        } else {
          return bad("series");
        }
      }
    }
  }
  return out;
}

Result<GraphiteDatapoints> TolvarClient::GraphiteGetDatapoints(std::int64_t accountID, std::string_view prefix,
                                                               const GraphiteLookup* lookup,
                                                               const GraphiteOptions* options, const Nodes& nodes) {
  return GraphiteGetDatapointsContext(Context(), accountID, prefix, lookup, options, nodes);
}

Result<std::vector<TopologyNode>> TolvarClient::LocateMetricContext(const Context& ctx, std::string_view uuid,
                                                                    std::string_view metric, const Nodes* nodes) {
  // The pointer itself selects the mode. Null means answer from the local topology; non-null, even
  // when the list is empty, means ask a node. An empty list passes a null node on, which makes the
  // remote variant pick one.
  if (nodes) return LocateMetricRemoteContext(ctx, uuid, metric, nodes->empty() ? nullptr : nodes->front());
  auto topology = Topology();
  // Having no topology yields an empty success, so an empty list from this method does not prove
  // that the metric is unplaced.
  if (!topology) return std::vector<TopologyNode>{};
  return topology->FindMetric(uuid, metric);
}

Result<std::vector<TopologyNode>> TolvarClient::LocateMetric(std::string_view uuid, std::string_view metric,
                                                             const Nodes* nodes) {
  return LocateMetricContext(Context(), uuid, metric, nodes);
}

Result<std::vector<TopologyNode>> TolvarClient::LocateMetricRemoteContext(const Context& ctx, std::string_view uuid,
                                                                          std::string_view metric,
                                                                          const NodePtr& given) {
  NodePtr node = given;
  // A given node is used as it is. Otherwise the first active node is asked, and having none is
  // reported with its own message, "no active nodes".
  if (!node) {
    const Nodes active = ListActiveNodes();
    if (active.empty()) return Fail("no active nodes");
    node = active.front();
  }
  RequestResult r = DoRequestContext(ctx, node, "GET", segmentPath({"locate", "xml", uuid, metric}));
  if (r.Err) return Fail(*r.Err);
  auto topology = decodeTopologyXML(r.Body);
  if (!topology) return Fail(decodeFailure(topology.error()));
  // The reply is a topology document, of which just the node list is kept. It is moved out because
  // the decoded topology is discarded on return.
  return std::move(topology->Nodes);
}

Result<std::vector<TopologyNode>> TolvarClient::LocateMetricRemote(std::string_view uuid, std::string_view metric,
                                                                   const NodePtr& node) {
  return LocateMetricRemoteContext(Context(), uuid, metric, node);
}

// The path is fixed and the nodes serve only to choose whom to ask, so the answer describes the
// extensions of that one node.
Result<LuaExtensions> TolvarClient::GetLuaExtensionsContext(const Context& ctx, const Nodes& nodes) {
  NodePtr node = chooseNode(nodes);
  if (!node) return Fail("unable to get active node");
  RequestResult r = DoRequestContext(ctx, node, "GET", "/extension/lua");
  if (r.Err) return Fail(*r.Err);
  auto ext = decodeLuaExtensions(r.Body);
  if (!ext) return Fail(decodeFailure(ext.error()));
  return ext;
}

Result<LuaExtensions> TolvarClient::GetLuaExtensions(const Nodes& nodes) { return GetLuaExtensionsContext(Context(), nodes); }

Result<std::shared_ptr<const nlohmann::ordered_json>> TolvarClient::ExecLuaExtensionContext(
    const Context& ctx, std::string_view name, const std::vector<ExtParam>& params, const Nodes& nodes) {
  NodePtr node = chooseNode(nodes);
  if (!node) return Fail("unable to get active node");
  std::string path = "/extension/lua/" + std::string(name);
  // Without parameters no "?" is appended, leaving the bare extension path.
  if (!params.empty()) {
    dravik::toolkit::QueryValues values;
    // Repeated names collect under one key instead of replacing each other: a=1 followed by a=2
    // keeps both values.
    for (const auto& p : params) values[p.Name].push_back(p.Value);
    path += "?" + dravik::toolkit::EncodeQuery(values);
  }
  RequestResult r = DoRequestContext(ctx, node, "GET", path);
  if (r.Err) return Fail(*r.Err);
  auto v = decodeJSON(r.Body);
  if (!v) return Fail(decodeFailure(v.error()));
  // Only an object or null may be at the top level; an array, string or number is reported as a
  // decoding error.
  if (!v->is_object() && !v->is_null()) {
    return Fail(decodeFailure(Error(fmt::format("failed to decode JSON: json: cannot unmarshal {} into an object", v->type_name()))));
  }
  // The pointer is non-null on success, even when the reply was null. In that case it refers to a
  // JSON null, so callers must test the value and not just the pointer. The document is const
  // because copies of the pointer share it.
  return std::make_shared<const JSON>(std::move(*v));
}

Result<std::shared_ptr<const nlohmann::ordered_json>> TolvarClient::ExecLuaExtension(std::string_view name,
                                                                                     const std::vector<ExtParam>& params,
                                                                                     const Nodes& nodes) {
  return ExecLuaExtensionContext(Context(), name, params, nodes);
}

// Common body of the NNT and numeric writes, which differ in the path they post to. The whole
// batch goes out as one array in a single request to one node, so it is not split by metric.
Status TolvarClient::writeValues(const Context& ctx, std::string_view path, std::string_view what,
                                 const std::vector<NNTData>& data, const Nodes& nodes) {
  JSON list = JSON::array();
  for (const auto& d : data) list.push_back(NNTDataToJSON(d));
  const std::string body = dravik::json::Write(list, {.escapeHTML = true, .trailingNewline = true});
  (void)what;  // the writer cannot fail on these records
  // When no node is given, the first record's ID and metric can steer the choice for the entire
  // batch. The last argument says whether such a record exists, since the empty strings used for
  // an empty batch are placeholders and not a real metric.
  NodePtr node = firstItemNode(nodes, data.empty() ? "" : data.front().ID, data.empty() ? "" : data.front().Metric,
                               !data.empty());
  if (!node) return Fail("unable to get active node");
  RequestResult r = DoRequestContext(ctx, node, "POST", path, std::string_view(body));
  if (r.Err) return Fail(*r.Err);
  // The reply body is not read. Success therefore means that the request reported no error, and
  // gives no count of stored records.
  return {};
}

Status TolvarClient::WriteNNTContext(const Context& ctx, const std::vector<NNTData>& data, const Nodes& nodes) {
  return writeValues(ctx, "/write/nnt", "NNTData", data, nodes);
}

Status TolvarClient::WriteNNT(const std::vector<NNTData>& data, const Nodes& nodes) {
  return WriteNNTContext(Context(), data, nodes);
}

// Passing this vector on to writeValues compiles because NumericWrite and NNTData name the same
// type; making them distinct would need a separate serializer and helper.
Status TolvarClient::WriteNumericContext(const Context& ctx, const std::vector<NumericWrite>& data, const Nodes& nodes) {
  return writeValues(ctx, "/write/numeric", "NumericWrite", data, nodes);
}

Status TolvarClient::WriteNumeric(const std::vector<NumericWrite>& data, const Nodes& nodes) {
  return WriteNumericContext(Context(), data, nodes);
}

// Fetches the undecoded body for all four rollup reads. The path does not name the family, so an
// NNT read and a numeric read with equal arguments send the same request and part ways only in
// decoding.
Result<std::string> TolvarClient::readSeries(const Context& ctx, TimePoint start, TimePoint end, std::int64_t period,
                                             std::string_view kind, std::string_view id, std::string_view metric,
                                             const Nodes& nodes) {
  NodePtr node = metricNode(nodes, id, metric);
  if (!node) return Fail("unable to get active node");
  RequestResult r = DoRequestContext(
      ctx, node, "GET", segmentPath({"read", seconds(start), seconds(end), std::to_string(period), id, kind, metric}));
  if (r.Err) return Fail(*r.Err);
  // The result is local, so moving the body out avoids copying what may be a long series.
  return std::move(r.Body);
}

Result<std::vector<NNTValue>> TolvarClient::ReadNNTValuesContext(const Context& ctx, TimePoint start, TimePoint end,
                                                                 std::int64_t period, std::string_view type,
                                                                 std::string_view id, std::string_view metric,
                                                                 const Nodes& nodes) {
  // The type goes into the path as the kind segment, while "nnt" is used just by the decoder to
  // pick the family out of the body.
  return decodeSeries(readSeries(ctx, start, end, period, type, id, metric, nodes), decodeNNTValues, "nnt");
}

Result<std::vector<NNTValue>> TolvarClient::ReadNNTValues(TimePoint start, TimePoint end, std::int64_t period,
                                                          std::string_view type, std::string_view id,
                                                          std::string_view metric, const Nodes& nodes) {
  return ReadNNTValuesContext(Context(), start, end, period, type, id, metric, nodes);
}

Result<std::vector<NNTAllValue>> TolvarClient::ReadNNTAllValuesContext(const Context& ctx, TimePoint start,
                                                                       TimePoint end, std::int64_t period,
                                                                       std::string_view id, std::string_view metric,
                                                                       const Nodes& nodes) {
  // "all" takes the place of a single type in the path, and the reply then needs the decoder for
  // complete records. The two must be changed together.
  return decodeSeries(readSeries(ctx, start, end, period, "all", id, metric, nodes), decodeNNTAllValues, "nnt");
}

Result<std::vector<NNTAllValue>> TolvarClient::ReadNNTAllValues(TimePoint start, TimePoint end, std::int64_t period,
                                                                std::string_view id, std::string_view metric,
                                                                const Nodes& nodes) {
  return ReadNNTAllValuesContext(Context(), start, end, period, id, metric, nodes);
}

Result<std::vector<NumericValue>> TolvarClient::ReadNumericValuesContext(const Context& ctx, TimePoint start,
                                                                         TimePoint end, std::int64_t period,
                                                                         std::string_view type, std::string_view id,
                                                                         std::string_view metric, const Nodes& nodes) {
  // The same request and decoder as ReadNNTValuesContext; the family string alone makes this a
  // numeric read, so it must not be copied over from there.
  return decodeSeries(readSeries(ctx, start, end, period, type, id, metric, nodes), decodeNNTValues, "numeric");
}

Result<std::vector<NumericValue>> TolvarClient::ReadNumericValues(TimePoint start, TimePoint end, std::int64_t period,
                                                                  std::string_view type, std::string_view id,
                                                                  std::string_view metric, const Nodes& nodes) {
  return ReadNumericValuesContext(Context(), start, end, period, type, id, metric, nodes);
}

Result<std::vector<NumericAllValue>> TolvarClient::ReadNumericAllValuesContext(const Context& ctx, TimePoint start,
                                                                               TimePoint end, std::int64_t period,
                                                                               std::string_view id,
                                                                               std::string_view metric,
                                                                               const Nodes& nodes) {
  // Pairs the "all" segment with the all-values decoder, as the NNT counterpart does, but selects
  // the numeric family.
  return decodeSeries(readSeries(ctx, start, end, period, "all", id, metric, nodes), decodeNNTAllValues, "numeric");
}

Result<std::vector<NumericAllValue>> TolvarClient::ReadNumericAllValues(TimePoint start, TimePoint end,
                                                                        std::int64_t period, std::string_view id,
                                                                        std::string_view metric, const Nodes& nodes) {
  return ReadNumericAllValuesContext(Context(), start, end, period, id, metric, nodes);
}

// Reads raw values, so there is no period or type to give and readSeries is not used. The node is
// still chosen by metric, as for the rollup reads.
Result<std::vector<RawNumericValue>> TolvarClient::ReadRawNumericValuesContext(const Context& ctx, TimePoint start,
                                                                               TimePoint end, std::string_view uuid,
                                                                               std::string_view metric,
                                                                               const Nodes& nodes) {
  NodePtr node = metricNode(nodes, uuid, metric);
  if (!node) return Fail("unable to get active node");
  // The time range travels in the query string, written by formatTimestamp and not by the
  // whole-second helper used for rollups. Both values are escaped because they are joined to the
  // path after segmentPath has run.
  const std::string path = segmentPath({"raw", uuid, metric}) + "?end_ts=" + QueryEscape(formatTimestamp(end)) +
                           "&start_ts=" + QueryEscape(formatTimestamp(start));
  RequestResult r = DoRequestContext(ctx, node, "GET", path);
  if (r.Err) return Fail(*r.Err);
  auto values = decodeRawNumericValues(r.Body);
  if (!values) return Fail(decodeFailure(values.error()));
  return values;
}

Result<std::vector<RawNumericValue>> TolvarClient::ReadRawNumericValues(TimePoint start, TimePoint end,
                                                                        std::string_view uuid,
                                                                        std::string_view metric, const Nodes& nodes) {
  return ReadRawNumericValuesContext(Context(), start, end, uuid, metric, nodes);
}

// Posts a body that the caller has already encoded. It is a view and is not parsed here, so its
// memory must stay valid for the call and the flatbuffer flag must match its real format.
Result<LumbraPutResponse> TolvarClient::WriteRawContext(const Context& ctx, std::string_view body, bool flatbuffer,
                                                        std::uint64_t datapoints, const Nodes& nodes) {
  NodePtr node = chooseNode(nodes);
  if (!node) return Fail("unable to get active node");
  Headers h;
  // The count is the caller's statement about the body and is forwarded without being compared
  // with it.
  SetHeader(h, "X-Tolvar-Datapoints", std::to_string(datapoints));
  // Without the flag no Content-Type is set here; the flag is the sole thing that marks the body
  // as a binary metric list.
  if (flatbuffer) SetHeader(h, "Content-Type", tavo::kMetricListMediaType);
  RequestResult r = DoRequestContext(ctx, node, "POST", "/raw", body, &h);
  if (r.Err) return Fail(*r.Err);
  auto put = decodeLumbraPutResponse(r.Body);
  if (!put) return Fail(decodeFailure(put.error()));
  // As with the activity rebuild, the counters are returned without judgement, whereas the NNTBS
  // write turns unexpected counters into an error.
  return put;
}

Result<LumbraPutResponse> TolvarClient::WriteRaw(std::string_view body, bool flatbuffer, std::uint64_t datapoints,
                                                 const Nodes& nodes) {
  return WriteRawContext(Context(), body, flatbuffer, datapoints, nodes);
}

Result<LumbraPutResponse> TolvarClient::WriteRawMetricListContext(const Context& ctx, const tavo::MetricListT* list,
                                                                  flatbuffers::FlatBufferBuilder* builder,
                                                                  const Nodes& nodes) {
  if (!list) return Fail("metric list cannot be nil");
  // Metrics is itself a pointer and may be null, so it is tested before being dereferenced. Past
  // this line it can be used freely, including for the count at the end.
  if (!list->Metrics || list->Metrics->empty()) return Fail("metric list cannot be empty");
  // Stays empty when the caller supplies a builder. Otherwise it owns the buffer, and it must live
  // until WriteRawContext returns because the bytes sent point into it.
  std::optional<flatbuffers::FlatBufferBuilder> own;
  if (builder) {
    // A supplied builder can be reused across calls: old contents are dropped first, and the new
    // message remains in it afterwards. It must not be shared with another call running at the
    // same time.
    builder->Clear();
  } else {
    builder = &own.emplace(1024);
  }
  // Finish has to come before the pointer and size are read, since it writes the root offset and
  // identifier that complete the buffer.
  builder->Finish(tavo::MetricListPack(*builder, list), tavo::kMetricListIdentifier);
  const std::string_view bytes(reinterpret_cast<const char*>(builder->GetBufferPointer()), builder->GetSize());
  // The datapoint count is the number of list entries, so three metrics send "3", and true selects
  // the metric-list media type that matches the bytes just packed.
  return WriteRawContext(ctx, bytes, true, list->Metrics->size(), nodes);
}

Result<LumbraPutResponse> TolvarClient::WriteRawMetricList(const tavo::MetricListT* list,
                                                           flatbuffers::FlatBufferBuilder* builder, const Nodes& nodes) {
  return WriteRawMetricListContext(Context(), list, builder, nodes);
}

}  // namespace tolvarkit
