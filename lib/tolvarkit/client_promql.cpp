// PromQL-style queries: instant and range queries run by the database through the ZELK endpoint,
// the others answered from the tag searches.
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/json.h"
#include "tolvarkit/base64.h"
#include "tolvarkit/client.h"
#include "tolvarkit/codec.h"
#include "tolvarkit/metric_name.h"
#include "tolvarkit/zelk.h"
#include "toolkit/checked_time.h"
#include "toolkit/duration.h"
#include "toolkit/parse_number.h"
#include "toolkit/rfc3339.h"

namespace tolvarkit {
namespace {

using JSON = nlohmann::ordered_json;
using Labels = std::map<std::string, std::string>;

// Put in front of the query text by both the instant and the range query. The trailing space
// separates it from the expression, so up is sent as #lang="promql" up.
constexpr std::string_view kPromQLMarker = "#lang=\"promql\" ";
constexpr std::string_view kZELKPath = "/extension/lua/public/zelk_v1";

struct TimeText {
  ValueTime time;
  bool rfc3339 = false;
};

// An RFC 3339 time, else a decimal number of seconds since the Unix epoch.
std::optional<TimeText> parseTimeText(std::string_view text) {
  if (auto t = dravik::toolkit::ParseRFC3339(text)) return TimeText{t->time, true};
  if (auto n = dravik::toolkit::ParseFloat(text)) {
    // NaN and infinity parse as numbers but name no point in time, so they are refused before the
    // conversion.
    if (std::isnan(*n) || std::isinf(*n)) return std::nullopt;
    // Whole seconds; beyond the nanosecond range (about the years 1677 to 2262) the text is refused.
    auto t = dravik::toolkit::ToNanoseconds(std::chrono::duration<double>(std::trunc(*n)));
    if (!t) return std::nullopt;
    return TimeText{ValueTime(*t), false};
  }
  return std::nullopt;
}

std::optional<std::int64_t> wholeSeconds(std::string_view text) {
  auto t = parseTimeText(text);
  if (!t) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(t->time.time_since_epoch()).count();
}

// A duration with units, else a number of seconds; whole seconds toward zero.
std::optional<std::int64_t> durationSeconds(std::string_view text) {
  // The form with units is tried first, and a plain number is read as seconds only if that fails.
  // Fractions are dropped, so 2.9 becomes 2.
  if (auto d = dravik::toolkit::ParseDuration(text)) return std::chrono::duration_cast<std::chrono::seconds>(*d).count();
  if (auto n = dravik::toolkit::ParseFloat(text)) {
    // Held to what a duration with units may be, so a huge number is refused, not wrapped.
    auto d = dravik::toolkit::ToNanoseconds(std::chrono::duration<double>(std::trunc(*n)));
    if (!d) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(*d).count();
  }
  return std::nullopt;
}

// Empty text means account 0 and is not an error. Callers get nullopt only for text that does not
// parse, and report that as an invalid account_id.
std::optional<std::int64_t> accountOf(std::string_view text) {
  if (text.empty()) return 0;
  return dravik::toolkit::ParseDecimalInt64(text);
}

// For failures that leave no PromQL response to hand back, such as bad arguments, no active node
// or an unreadable error body. The response stays empty and only the error is set, unlike
// errorResponse, which fills both.
PromQLResult failed(std::string text) { return PromQLResult{std::nullopt, Error(std::move(text))}; }

// The response and error of a failed search or database query.
PromQLResult errorResponse(std::string errorType, std::string text) {
  PromQLResponse r;
  r.Status = "error";
  r.ErrorType = std::move(errorType);
  r.Error = std::move(text);
  // The error copies its strings from r, so it has to be built before r is moved into the result.
  PromQLError e{r.Status, nullptr, r.ErrorType, r.Error, {}};
  return PromQLResult{std::move(r), Error::FromPromQL(std::move(e))};
}

PromQLResult success(JSON data, std::vector<std::string> warnings) {
  PromQLResponse r;
  r.Status = "success";
  // The data is held as a shared pointer to const, so copies of the response share one document
  // that none of them can alter through it.
  r.Data = std::make_shared<const JSON>(std::move(data));
  r.Warnings = std::move(warnings);
  return PromQLResult{std::move(r), std::nullopt};
}

// Joins the converted selectors with commas, so two selectors that convert to A and B give
// or(A,B). An empty list would give or(), which is why callers deal with an empty Match before or
// instead of calling this.
std::string orQuery(const std::vector<std::string>& match) {
  std::string q = "or(";
  for (std::size_t i = 0; i < match.size(); ++i) {
    if (i) q += ',';
    q += ConvertSeriesSelector(match[i]);
  }
  return q + ")";
}

// A tag part in the quoted base64 form is decoded; a broken one gives what decoded before the fault.
std::string decodedTagPart(std::string_view part, std::string_view what, std::vector<std::string>& warnings) {
  // Text that is not of the form b"..." is returned as it stands, without a warning. For b"Zm9v"
  // the b and the quotes are stripped, and Zm9v decodes to foo.
  if (part.size() < 2 || !part.starts_with("b\"") || part.back() != '"') return std::string(part);
  std::string_view inner = part.substr(1);
  while (!inner.empty() && inner.front() == '"') inner.remove_prefix(1);
  while (!inner.empty() && inner.back() == '"') inner.remove_suffix(1);
  // A fault in the encoding adds a warning but does not stop the query, and the label keeps
  // whatever bytes were decoded.
  auto decoded = DecodeBase64Partial(inner);
  if (decoded.Err) warnings.push_back(fmt::format("unable to parse base64 tag {}: {}", what, decoded.Err->Text()));
  return std::move(decoded.Bytes);
}

// Steps 2 and 3 of a stream's label map: the parsed name with its stream tags, then check tags.
// Gives the bare name when the metric name parsed.
std::optional<std::string> addStreamLabels(Labels& m, const FindTagsItem& item, bool metadata,
                                           std::vector<std::string>& warnings) {
  // Stays empty when the name does not parse. The metadata query then groups the item under its
  // full metric name instead.
  std::optional<std::string> bare;
  auto parsed = ParseMetricName(item.MetricName);
  if (!parsed) {
    warnings.push_back(metadata ? fmt::format("unable to parse metric name: {}: {}", item.MetricName, parsed.error().Text())
                                : fmt::format("unable to parse metric name: {}", parsed.error().Text()));
  } else {
    bare = parsed->Name;
    // Replaces the full name that the callers put in __name__ beforehand. If parsing fails, that
    // earlier value remains, so the label is present either way.
    m["__name__"] = parsed->Name;
    for (const auto& tag : parsed->StreamTags) m[tag.Category] = tag.Value;
  }
  // Check tags are applied after the stream tags, so where both have the same category the check
  // tag's value is kept. This also happens when the name did not parse.
  for (const auto& tag : item.CheckTags) {
    // Splits at the first colon only: env:a:b gives category env and value a:b. Without a colon,
    // substr with npos takes the whole tag as the category, and the value is empty.
    const std::size_t colon = tag.find(':');
    const std::string_view category = std::string_view(tag).substr(0, colon);
    const std::string_view value = colon == std::string::npos ? std::string_view() : std::string_view(tag).substr(colon + 1);
    // Decoded in its own statement so that a category warning comes before a value warning. In a
    // single assignment the right side would be evaluated first and the order would flip.
    std::string cat = decodedTagPart(category, "category", warnings);
    m[std::move(cat)] = decodedTagPart(value, "value", warnings);
  }
  return bare;
}

// The map iterates in key order and ordered_json keeps insertion order, so the labels come out
// sorted by name. Starting from an object makes an empty map print as {} rather than null.
JSON labelsJSON(const Labels& m) {
  JSON out = JSON::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

}  // namespace

// Sends a prepared query and sorts the outcome into three kinds. Without any answer there is only
// an error. An answer that came with an error becomes a response of status error, provided its
// body is JSON of a usable shape. Otherwise the body is decoded as a PromQL response. Both the
// instant and the range query end here, so a change affects the two alike.
PromQLResult TolvarClient::promQLExchange(const Context& ctx, const NodePtr& node, ZELKQuery& query) {
  std::string body = encodeJSON(ZELKQueryToJSON(query));
  // Removes the newline that may end the encoded text, so the posted body is the bare JSON
  // document.
  if (!body.empty() && body.back() == '\n') body.pop_back();
  RequestResult r = DoRequestContext(ctx, node, "POST", kZELKPath, std::string_view(body));
  // HasAnswer separates a request that got no reply from one the database answered with an error.
  // Only in the second case is there a body worth parsing below.
  if (r.Err && !r.HasAnswer) return PromQLResult{std::nullopt, *r.Err};
  if (r.Err) {
    auto parsed = dravik::json::Read(r.Body);
    if (!parsed) return failed("unable to decode error response: " + parsed.error().message);
    std::optional<ZELKError> zelk;
    // A body of JSON null is accepted as an error without details. zelk then stays empty and the
    // result is the database error at the end of this block.
    if (!parsed->is_null()) {
      zelk = parseZELKError(r.Body);
      if (!zelk) {
        return failed(fmt::format("unable to decode error response: json: cannot unmarshal {} into a value of type ZELKError",
                                  parsed->type_name()));
      }
    }
    // A message from the database is reported under the type zelk. With no message the raw body
    // becomes the text under the type database, so the caller still sees what was sent back.
    if (zelk && !zelk->Message().empty()) return errorResponse("zelk", zelk->Message());
    return errorResponse("database", r.Body);
  }
  auto response = decodePromQLResponse(r.Body);
  if (!response) return PromQLResult{std::nullopt, Error::Wrap("unable to decode PromQL response", response.error())};
  return PromQLResult{std::move(*response), std::nullopt};
}

// Turns the query's text fields into numbers and leaves the sending to promQLExchange. The node is
// chosen before the arguments are checked, so with no active node that error is reported even for
// a null query. A field left empty is not set here and keeps the default of ZELKQuery.
PromQLResult TolvarClient::PromQLInstantQueryContext(const Context& ctx, const tolvarkit::PromQLInstantQuery* query,
                                                     const Nodes& nodes) {
  NodePtr node = chooseNode(nodes);
  if (!node) return failed("unable to get active node");
  if (!query) return failed("invalid PromQL query: null");
  ZELKQuery z;
  z.Query = std::string(kPromQLMarker) + query->Query;
  z.Format = "PQ";
  z.Period = 1;
  if (!query->AccountID.empty()) {
    auto id = dravik::toolkit::ParseDecimalInt64(query->AccountID);
    if (!id) return failed("invalid PromQL query: invalid account_id: " + query->AccountID);
    z.AccountID = *id;
  }
  if (!query->Time.empty()) {
    auto t = wholeSeconds(query->Time);
    if (!t) return failed("invalid PromQL query: invalid time: " + query->Time);
    z.End = *t;
    // Together with the period of 1 this makes a window one second long that ends at the requested
    // time: for Time 1700000000 the query runs from 1699999999 to 1700000000.
    z.Start = *t - 1;
  }
  if (!query->Timeout.empty()) {
    auto d = durationSeconds(query->Timeout);
    if (!d) return failed("invalid PromQL query: invalid timeout: " + query->Timeout);
    z.Timeout = *d;
  }
  return promQLExchange(ctx, node, z);
}

PromQLResult TolvarClient::PromQLInstantQuery(const tolvarkit::PromQLInstantQuery* query, const Nodes& nodes) {
  return PromQLInstantQueryContext(Context(), query, nodes);
}

// Follows the same steps as the instant query, but takes both ends of the window and the period
// from the caller and asks for the PQR format. Start and End are each rounded down to whole
// seconds, so a Start of 10:00:00.7 becomes 10:00:00. The first field that fails to parse ends the
// call, before anything is sent.
PromQLResult TolvarClient::PromQLRangeQueryContext(const Context& ctx, const tolvarkit::PromQLRangeQuery* query,
                                                   const Nodes& nodes) {
  NodePtr node = chooseNode(nodes);
  if (!node) return failed("unable to get active node");
  if (!query) return failed("invalid PromQL range query: null");
  ZELKQuery z;
  z.Query = std::string(kPromQLMarker) + query->Query;
  z.Format = "PQR";
  if (!query->AccountID.empty()) {
    auto id = dravik::toolkit::ParseDecimalInt64(query->AccountID);
    if (!id) return failed("invalid PromQL range query: invalid account_id: " + query->AccountID);
    z.AccountID = *id;
  }
  if (!query->Start.empty()) {
    auto t = wholeSeconds(query->Start);
    if (!t) return failed("invalid PromQL range query: invalid start: " + query->Start);
    z.Start = *t;
  }
  if (!query->End.empty()) {
    auto t = wholeSeconds(query->End);
    if (!t) return failed("invalid PromQL range query: invalid end: " + query->End);
    z.End = *t;
  }
  if (!query->Step.empty()) {
    auto d = durationSeconds(query->Step);
    if (!d) return failed("invalid PromQL range query: invalid step: " + query->Step);
    z.Period = *d;
  }
  if (!query->Timeout.empty()) {
    auto d = durationSeconds(query->Timeout);
    if (!d) return failed("invalid PromQL range query: invalid timeout: " + query->Timeout);
    z.Timeout = *d;
  }
  return promQLExchange(ctx, node, z);
}

PromQLResult TolvarClient::PromQLRangeQuery(const tolvarkit::PromQLRangeQuery* query, const Nodes& nodes) {
  return PromQLRangeQueryContext(Context(), query, nodes);
}

// Answered from a tag search instead of a database query: the selectors become one tag query, and
// each item found becomes one label map. Argument faults give a bare error, while a failed search
// gives a response of status error.
PromQLResult TolvarClient::PromQLSeriesQueryContext(const Context& ctx, const tolvarkit::PromQLSeriesQuery* query,
                                                    const Nodes& nodes) {
  NodePtr node = chooseNode(nodes);
  if (!node) return failed("unable to get active node");
  if (!query) return failed("invalid PromQL series query: null");
  // At least one selector is required here, whereas the label queries fall back to matching every
  // name.
  if (query->Match.empty()) return failed("invalid PromQL series query: missing match[]");
  const std::string tagQuery = orQuery(query->Match);
  auto account = accountOf(query->AccountID);
  if (!account) return failed("invalid PromQL series query: invalid account_id: " + query->AccountID);
  FindTagsOptions options;
  // Uses parseTimeText directly, not wholeSeconds, so a fraction of a second in an RFC 3339 time
  // is kept for the search.
  if (!query->Start.empty()) {
    auto t = parseTimeText(query->Start);
    if (!t) return failed("invalid PromQL series query: invalid start: " + query->Start);
    options.Start = t->time;
  }
  if (!query->End.empty()) {
    auto t = parseTimeText(query->End);
    if (!t) return failed("invalid PromQL series query: invalid end: " + query->End);
    options.End = t->time;
  }
  auto found = FindTagsContext(ctx, *account, tagQuery, &options, {node});
  if (!found) return errorResponse("database", found.error().Text());
  std::vector<std::string> warnings;
  // Starts as an array so that a search with no hits yields [] rather than null.
  JSON data = JSON::array();
  for (const auto& item : found->Items) {
    // Both labels begin with the full metric name. addStreamLabels then replaces __name__ with the
    // bare name if it can parse it, and __name keeps the full one unless a tag of that category
    // overrides it.
    Labels m{{"__name", item.MetricName}, {"__name__", item.MetricName}};
    addStreamLabels(m, item, false, warnings);
    data.push_back(labelsJSON(m));
  }
  return success(std::move(data), std::move(warnings));
}

PromQLResult TolvarClient::PromQLSeriesQuery(const tolvarkit::PromQLSeriesQuery* query, const Nodes& nodes) {
  return PromQLSeriesQueryContext(Context(), query, nodes);
}

PromQLResult TolvarClient::PromQLLabelQueryContext(const Context& ctx, const tolvarkit::PromQLLabelQuery* query,
                                                   const Nodes& nodes) {
  NodePtr node = chooseNode(nodes);
  if (!node) return failed("unable to get active node");
  if (!query) return failed("invalid PromQL label query: null");
  const std::string tagQuery = query->Match.empty() ? std::string("and(__name:*)") : orQuery(query->Match);
  auto account = accountOf(query->AccountID);
  if (!account) return failed("invalid PromQL label query: invalid account_id: " + query->AccountID);
  auto cats = FindTagCatsContext(ctx, *account, tagQuery, {node});
  if (!cats) return errorResponse("database", cats.error().Text());
  // __name__ is added by hand at the front, because the tag searches use the category __name for
  // the metric name. It is therefore listed even when the search finds nothing.
  JSON data = JSON::array({"__name__"});
  for (const auto& c : *cats) data.push_back(c);
  return success(std::move(data), {});
}

PromQLResult TolvarClient::PromQLLabelQuery(const tolvarkit::PromQLLabelQuery* query, const Nodes& nodes) {
  return PromQLLabelQueryContext(Context(), query, nodes);
}

// Lists the values of one label. The label is checked before the query pointer, so an empty label
// is reported first when both are wrong. Query text is optional, but the query object itself is
// not.
PromQLResult TolvarClient::PromQLLabelValuesQueryContext(const Context& ctx, std::string_view label,
                                                         const tolvarkit::PromQLLabelQuery* query, const Nodes& nodes) {
  NodePtr node = chooseNode(nodes);
  if (!node) return failed("unable to get active node");
  if (label.empty()) return failed("invalid PromQL label values query: missing label name");
  if (!query) return failed("invalid PromQL label values query: null");
  const std::string tagQuery = query->Match.empty() ? std::string("and(__name:*)") : orQuery(query->Match);
  auto account = accountOf(query->AccountID);
  if (!account) return failed("invalid PromQL label values query: invalid account_id: " + query->AccountID);
  // Callers use the PromQL label __name__, while the tag search calls that category __name. Only
  // this exact label is translated, and others pass through unchanged.
  const std::string_view category = label == "__name__" ? std::string_view("__name") : label;
  auto vals = FindTagValsContext(ctx, *account, tagQuery, category, {node});
  if (!vals) return errorResponse("database", vals.error().Text());
  JSON data = JSON::array();
  for (const auto& v : *vals) data.push_back(v);
  return success(std::move(data), {});
}

PromQLResult TolvarClient::PromQLLabelValuesQuery(std::string_view label, const tolvarkit::PromQLLabelQuery* query,
                                                  const Nodes& nodes) {
  return PromQLLabelValuesQueryContext(Context(), label, query, nodes);
}

// Searches for non-text metrics, turns each usable one into a label map and groups the maps by
// metric name. The data is an object whose keys are names and whose values are arrays, unlike the
// flat array of the series query.
PromQLResult TolvarClient::PromQLMetadataQueryContext(const Context& ctx, const tolvarkit::PromQLMetadataQuery* query,
                                                      const Nodes& nodes) {
  NodePtr node = chooseNode(nodes);
  if (!node) return failed("unable to get active node");
  if (!query) return failed("invalid PromQL metadata query: null");
  const std::string selector = query->Metric.empty() ? std::string("and(__name:*)") : ConvertSeriesSelector(query->Metric);
  // Wraps the selector so that text metrics are left out by the search itself. With no Metric
  // given the query is and(not(__type:text),and(__name:*)).
  const std::string tagQuery = "and(not(__type:text)," + selector + ")";
  FindTagsOptions options;
  if (!query->Limit.empty()) {
    auto limit = dravik::toolkit::ParseDecimalInt64(query->Limit);
    if (!limit) return failed("invalid PromQL metadata query: invalid limit: " + query->Limit);
    options.Limit = *limit;
  }
  auto account = accountOf(query->AccountID);
  if (!account) return failed("invalid PromQL metadata query: invalid account_id: " + query->AccountID);
  auto found = FindTagsContext(ctx, *account, tagQuery, &options, {node});
  if (!found) return errorResponse("database", found.error().Text());
  std::vector<std::string> warnings;
  std::map<std::string, std::vector<Labels>> byName;
  for (const auto& item : found->Items) {
    std::string type;
    // Histogram is tested first, so a type text that holds both words is reported as histogram,
    // not gauge.
    if (item.Type.find("histogram") != std::string::npos) {
      type = "histogram";
    } else if (item.Type.find("numeric") != std::string::npos) {
      type = "gauge";
    } else {
      // Items of neither kind are dropped before their labels are read, so they add no entry and
      // no warnings.
      continue;
    }
    // unit and help are present but empty unless a tag supplies them. The tags are applied
    // afterwards, so a tag whose category is type, unit or help replaces the value set here.
    Labels m{{"unit", ""}, {"help", ""}, {"__name", item.MetricName}, {"__name__", item.MetricName}, {"type", type}};
    auto bare = addStreamLabels(m, item, true, warnings);
    // Metrics that differ only in their tags share a bare name and so land in one list, in the
    // order they were found.
    byName[bare ? *bare : item.MetricName].push_back(std::move(m));
  }
  JSON data = JSON::object();
  // byName is a sorted map, so the names appear in the same order however the search returned its
  // items.
  for (const auto& [name, list] : byName) {
    JSON maps = JSON::array();
    for (const auto& m : list) maps.push_back(labelsJSON(m));
    data[name] = std::move(maps);
  }
  return success(std::move(data), std::move(warnings));
}

PromQLResult TolvarClient::PromQLMetadataQuery(const tolvarkit::PromQLMetadataQuery* query, const Nodes& nodes) {
  return PromQLMetadataQueryContext(Context(), query, nodes);
}

}  // namespace tolvarkit
