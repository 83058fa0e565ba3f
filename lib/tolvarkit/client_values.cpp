// Rollup, histogram and text reads of one stream, and the histogram and text writes.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/json.h"
#include "qorvantallhist/histogram.h"
#include "tolvarkit/client.h"
#include "tolvarkit/codec.h"
#include "tolvarkit/detail/path.h"

namespace tolvarkit {
namespace {

using JSON = nlohmann::ordered_json;

// A time window in whole seconds, filled by alignedWindow: P is the period, S the start and E the
// end. S and E are multiples of P.
struct Window {
  std::int64_t P = 0;
  std::int64_t S = 0;
  std::int64_t E = 0;
};

// Floor keeps times before the epoch consistent: half a second before it gives -1, where plain
// truncation would give 0.
std::int64_t unixSeconds(ValueTime t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

// The period's whole seconds and the window aligned to them, the end a full period beyond.
Result<Window> alignedWindow(std::chrono::nanoseconds period, ValueTime start, ValueTime end) {
  Window w;
  // Fractions are cut off: 90.9 seconds become 90, and 999 milliseconds become 0, which the next
  // check refuses.
  w.P = std::chrono::duration_cast<std::chrono::seconds>(period).count();
  // Must come before the alignment below, which would otherwise divide by zero.
  if (w.P < 1) return Fail(fmt::format("invalid period {}: must be at least one second", period.count()));
  const std::int64_t s = unixSeconds(start);
  const std::int64_t e = unixSeconds(end);
  // With a period of 60, a start of 125 moves back to 120.
  w.S = s - s % w.P;
  // An end of 185 drops to 180 and then gains a period, giving 240. An end of exactly 180 also
  // gives 240, so the period that begins at the end is included.
  w.E = e - e % w.P + w.P;
  return w;
}

// The answer's JSON list, each entry read by the record's own reader.
template <class T>
Result<std::vector<T>> decodeList(const RequestResult& r) {
  // The request's error is checked here, which lets the read methods pass their result straight
  // in.
  if (r.Err) return Fail(*r.Err);
  auto v = decodeJSON(r.Body);
  if (!v) return Fail(Error::Wrap("unable to decode Lumbra response", v.error()));
  std::vector<T> out;
  // A null body counts as no data, not as a failure.
  if (v->is_null()) return out;
  if (!v->is_array()) {
    return Fail(Error::Wrap("unable to decode Lumbra response",
                            Error(fmt::format("failed to decode JSON: json: cannot unmarshal {} into a list", v->type_name()))));
  }
  for (const auto& entry : *v) {
    T value;
    // Each entry is written back to text because the record's reader takes JSON text. The first
    // entry it refuses fails the whole list.
    if (auto s = value.UnmarshalJSON(dravik::json::Write(entry)); !s) {
      return Fail(Error::Wrap("unable to decode Lumbra response", Error::Wrap("failed to decode JSON", s.error())));
    }
    out.push_back(std::move(value));
  }
  return out;
}

}  // namespace

// Chooses the node for a batch write. An explicit node wins; otherwise the first item's stream
// decides, and any says whether there is such an item. An empty batch without a node gives null,
// which the writers report as an error.
NodePtr TolvarClient::firstItemNode(const Nodes& nodes, std::string_view id, std::string_view metric, bool any) {
  if (!nodes.empty() && nodes.front()) return nodes.front();
  return any ? metricNode({}, id, metric) : nullptr;
}

// Looks only at the first entry of nodes. Without one, it places the stream by the topology and
// asks for an active node among the resulting IDs. That lookup may itself send requests when no
// ring is cached.
NodePtr TolvarClient::metricNode(const Nodes& nodes, std::string_view uuid, std::string_view metric) {
  if (!nodes.empty() && nodes.front()) return nodes.front();
  return GetActiveNode({FindMetricNodeIDs(uuid, metric)});
}

// Reads one rollup type over a window widened to whole periods, so the answer can cover more time
// than was asked for. The type and the period are checked before the read is sent.
Result<std::vector<RollupValue>> TolvarClient::ReadRollupValuesContext(const Context& ctx, std::string_view uuid,
                                                                       std::string_view metric,
                                                                       std::chrono::nanoseconds period,
                                                                       ValueTime start, ValueTime end,
                                                                       std::string_view dataType, const Nodes& nodes) {
  NodePtr node = metricNode(nodes, uuid, metric);
  if (!node) return Fail("unable to get active node");
  const std::string type = dataType.empty() ? std::string("average") : std::string(dataType);
  // The type goes into the query string unescaped, so only names that validRollupType accepts may
  // pass.
  if (!validRollupType(type)) return Fail("invalid rollup data type: " + type);
  auto w = alignedWindow(period, start, end);
  if (!w) return Fail(w.error());
  // The uuid and metric are handed over as separate segments, leaving segmentPath to join them;
  // only numbers and the checked type are formatted in directly.
  const std::string path = segmentPath({"rollup", uuid, metric}) +
                           fmt::format("?start_ts={}&end_ts={}&rollup_span={}s&type={}", w->S, w->E, w->P, type);
  return decodeList<RollupValue>(DoRequestContext(ctx, node, "GET", path));
}

Result<std::vector<RollupValue>> TolvarClient::ReadRollupValues(std::string_view uuid, std::string_view metric,
                                                                std::chrono::nanoseconds period, ValueTime start,
                                                                ValueTime end, std::string_view dataType,
                                                                const Nodes& nodes) {
  return ReadRollupValuesContext(Context(), uuid, metric, period, start, end, dataType, nodes);
}

// Works like ReadRollupValuesContext but asks for type "all", so there is no type to check and
// each entry is decoded as a RollupAllValue.
Result<std::vector<RollupAllValue>> TolvarClient::ReadRollupAllValuesContext(const Context& ctx, std::string_view uuid,
                                                                             std::string_view metric,
                                                                             std::chrono::nanoseconds period,
                                                                             ValueTime start, ValueTime end,
                                                                             const Nodes& nodes) {
  NodePtr node = metricNode(nodes, uuid, metric);
  if (!node) return Fail("unable to get active node");
  auto w = alignedWindow(period, start, end);
  if (!w) return Fail(w.error());
  const std::string path = segmentPath({"rollup", uuid, metric}) +
                           fmt::format("?start_ts={}&end_ts={}&rollup_span={}s&type=all", w->S, w->E, w->P);
  return decodeList<RollupAllValue>(DoRequestContext(ctx, node, "GET", path));
}

Result<std::vector<RollupAllValue>> TolvarClient::ReadRollupAllValues(std::string_view uuid, std::string_view metric,
                                                                      std::chrono::nanoseconds period,
                                                                      ValueTime start, ValueTime end,
                                                                      const Nodes& nodes) {
  return ReadRollupAllValuesContext(Context(), uuid, metric, period, start, end, nodes);
}

// Uses the same aligned window as the rollup reads, but start, end and period travel as path
// segments, in that order, instead of query parameters.
Result<std::vector<HistogramValue>> TolvarClient::ReadHistogramValuesContext(const Context& ctx, std::string_view uuid,
                                                                             std::string_view metric,
                                                                             std::chrono::nanoseconds period,
                                                                             ValueTime start, ValueTime end,
                                                                             const Nodes& nodes) {
  NodePtr node = metricNode(nodes, uuid, metric);
  if (!node) return Fail("unable to get active node");
  auto w = alignedWindow(period, start, end);
  if (!w) return Fail(w.error());
  const std::string S = std::to_string(w->S), E = std::to_string(w->E), P = std::to_string(w->P);
  const std::string path = segmentPath({"histogram", S, E, P, uuid, metric});
  return decodeList<HistogramValue>(DoRequestContext(ctx, node, "GET", path));
}

Result<std::vector<HistogramValue>> TolvarClient::ReadHistogramValues(std::string_view uuid, std::string_view metric,
                                                                      std::chrono::nanoseconds period,
                                                                      ValueTime start, ValueTime end,
                                                                      const Nodes& nodes) {
  return ReadHistogramValuesContext(Context(), uuid, metric, period, start, end, nodes);
}

// Text has no period, so the window is not aligned: start and end are only cut to whole seconds.
// The answer has its own decoder, decodeTextValueResponse, in place of decodeList.
Result<std::vector<TextValue>> TolvarClient::ReadTextValuesContext(const Context& ctx, std::string_view uuid,
                                                                   std::string_view metric, ValueTime start,
                                                                   ValueTime end, const Nodes& nodes) {
  NodePtr node = metricNode(nodes, uuid, metric);
  if (!node) return Fail("unable to get active node");
  const std::string S = std::to_string(unixSeconds(start)), E = std::to_string(unixSeconds(end));
  RequestResult r = DoRequestContext(ctx, node, "GET", segmentPath({"read", S, E, uuid, metric}));
  if (r.Err) return Fail(*r.Err);
  auto values = decodeTextValueResponse(r.Body);
  if (!values) return Fail(Error::Wrap("unable to decode Lumbra response", values.error()));
  return values;
}

Result<std::vector<TextValue>> TolvarClient::ReadTextValues(std::string_view uuid, std::string_view metric,
                                                            ValueTime start, ValueTime end, const Nodes& nodes) {
  return ReadTextValuesContext(Context(), uuid, metric, start, end, nodes);
}

// Sends the whole batch in one request to one node. Without an explicit node, the first item's ID
// and metric choose it, even if later items belong to other streams.
Status TolvarClient::WriteHistogramContext(const Context& ctx, const std::vector<HistogramData>& data,
                                           const Nodes& nodes) {
  // front() on an empty vector is undefined, hence the test before each use.
  NodePtr node = firstItemNode(nodes, data.empty() ? "" : data.front().ID, data.empty() ? "" : data.front().Metric,
                               !data.empty());
  if (!node) return Fail("unable to get active node");
  // The array is created explicitly, so an empty batch with an explicit node is sent as an empty
  // list and not as null.
  JSON list = JSON::array();
  for (const auto& d : data) {
    JSON o = JSON::object();
    o["account_id"] = d.AccountID;
    o["metric"] = d.Metric;
    o["id"] = d.ID;
    o["check_name"] = d.CheckName;
    o["offset"] = d.Offset;
    o["period"] = d.Period;
    if (d.Histogram) {
      // The histogram encodes itself to JSON text, which is parsed again so that it is nested as a
      // value and not as a quoted string.
      auto h = d.Histogram->MarshalJSON();
      // One histogram that cannot be encoded ends the call before the request, so none of the
      // batch is written.
      if (!h) return Fail(Error::Wrap("failed to encode HistogramData for write", Error(h.error().message)));
      auto parsed = dravik::json::ReadAll(*h);
      if (!parsed) return Fail(Error::Wrap("failed to encode HistogramData for write", Error(parsed.error().message)));
      o["histogram"] = std::move(*parsed);
    } else {
      // An item without a histogram keeps its key, with null as the value.
      o["histogram"] = nullptr;
    }
    list.push_back(std::move(o));
  }
  const std::string body = dravik::json::Write(list, {.escapeHTML = true, .trailingNewline = true});
  RequestResult r = DoRequestContext(ctx, node, "POST", "/histogram/write", std::string_view(body));
  if (r.Err) return Fail(*r.Err);
  return {};
}

Status TolvarClient::WriteHistogram(const std::vector<HistogramData>& data, const Nodes& nodes) {
  return WriteHistogramContext(Context(), data, nodes);
}

// Follows the same steps as WriteHistogramContext: one request for the batch, with the node taken
// from the caller or from the first item. The values need no encoding step of their own, so once a
// node is found only the request can return an error.
Status TolvarClient::WriteTextContext(const Context& ctx, const std::vector<TextData>& data, const Nodes& nodes) {
  NodePtr node = firstItemNode(nodes, data.empty() ? "" : data.front().ID, data.empty() ? "" : data.front().Metric,
                               !data.empty());
  if (!node) return Fail("unable to get active node");
  JSON list = JSON::array();
  for (const auto& d : data) {
    JSON o = JSON::object();
    o["metric"] = d.Metric;
    o["id"] = d.ID;
    o["offset"] = d.Offset;
    o["value"] = d.Value;
    list.push_back(std::move(o));
  }
  // The string has to outlive the request, which receives only a view of it.
  const std::string body = dravik::json::Write(list, {.escapeHTML = true, .trailingNewline = true});
  RequestResult r = DoRequestContext(ctx, node, "POST", "/write/text", std::string_view(body));
  if (r.Err) return Fail(*r.Err);
  return {};
}

Status TolvarClient::WriteText(const std::vector<TextData>& data, const Nodes& nodes) {
  return WriteTextContext(Context(), data, nodes);
}

}  // namespace tolvarkit
