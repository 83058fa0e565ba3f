// The PromQL-compatible routes: build information and six queries under "/promql" and
// "/promql/api/v1", each query by GET (URL query string) and by POST (JSON or form body), so that
// a stock PromQL client can read an account's metrics.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/keys_service.h"
#include "data/service.h"
#include "server/health/answer.h"
#include "server/resource_path.h"
#include "server/routes/data.h"
#include "server/server.h"
#include "toolkit/url_query.h"
#include "toolkit/utf8.h"

namespace dravik::server {
namespace {

// The version of the query interface this server speaks, as clients read it from build
// information to decide what they may ask.
constexpr std::string_view PromQLBuildInfoVersion = "2.43.0";

constexpr std::string_view kShortPrefix = "/promql";
constexpr std::string_view kLongPrefix = "/promql/api/v1";

enum class Operation { Instant, Range, Series, Labels, LabelValues, Metadata };

// Names with their values; names keep their case, values their order.
using Params = toolkit::QueryValues;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool isMatchName(std::string_view lowered) { return lowered == "match[]" || lowered == "match"; }

// The readParams overloads fill a record's fields from the parameters. Names are walked in byte
// order; a field takes the first value of the first name that gives it a non-empty one. Selectors
// are all appended: the groups in byte order of their names, each in the order received.
void setText(std::string& field, const std::vector<std::string>& values) {
  if (field.empty() && !values.empty()) field = values.front();
}

void readParams(const Params& params, data::PromQLInstantQuery& q) {
  for (const auto& [name, values] : params) {
    const std::string n = lower(name);
    if (n == "q" || n == "query") setText(q.Query, values);
    else if (n == "time") setText(q.Time, values);
    else if (n == "timeout" || n == "_timeout") setText(q.Timeout, values);
  }
}

void readParams(const Params& params, data::PromQLRangeQuery& q) {
  for (const auto& [name, values] : params) {
    const std::string n = lower(name);
    if (n == "q" || n == "query") setText(q.Query, values);
    else if (n == "start") setText(q.Start, values);
    else if (n == "end") setText(q.End, values);
    else if (n == "step" || n == "period") setText(q.Step, values);
    else if (n == "timeout" || n == "_timeout") setText(q.Timeout, values);
  }
}

// The series and label records share their names.
template <class Record>
void readSelectorParams(const Params& params, Record& q) {
  for (const auto& [name, values] : params) {
    const std::string n = lower(name);
    if (isMatchName(n)) q.Match.insert(q.Match.end(), values.begin(), values.end());
    else if (n == "start") setText(q.Start, values);
    else if (n == "end") setText(q.End, values);
  }
}

void readParams(const Params& params, data::PromQLSeriesQuery& q) {
  readSelectorParams(params, q);
}

void readParams(const Params& params, data::PromQLLabelQuery& q) {
  readSelectorParams(params, q);
}

void readParams(const Params& params, data::PromQLMetadataQuery& q) {
  for (const auto& [name, values] : params) {
    const std::string n = lower(name);
    if (n == "limit") setText(q.Limit, values);
    else if (n == "metric") setText(q.Metric, values);
  }
}

// A query string or form body; "invalid query: " and the text when it does not decode.
errors::Result<Params> parseParams(std::string_view text, std::string_view where) {
  auto values = toolkit::ParseQuery(text);
  if (!values) {
    return std::unexpected(errors::WrapForeign(errors::Foreign{values.error().message, {}}, errors::ErrInvalidValue,
                                               "invalid query: " + std::string(text)));
  }
  // Values reach the gateway's cache keys and the database: the same text rules as every request.
  // The check runs again under its full name only when it fails: the names cost more than the check.
  for (const auto& [name, list] : *values) {
    if (!checkRequestText({}, name))
      return std::unexpected(checkRequestText(fmt::format("{} name", where), name).error());
    for (const auto& value : list) {
      if (!checkRequestText({}, value))
        return std::unexpected(
            checkRequestText(fmt::format("{} \"{}\"", where, toolkit::ToValidUTF8(name)), value).error());
    }
  }
  return std::move(*values);
}

// A JSON number as the shortest decimal that reads back to the same double, never in exponent
// form (1e3 is "1000").
std::string numberText(double value) {
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

// A scalar member as text: null, arrays and objects leave the field empty.
std::string scalarText(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return numberText(v.get<double>());
  return {};
}

// The JSON object as parameters, so both bodies go through one reader: selector members give
// their array's strings, every other member its scalar text.
errors::Result<Params> jsonParams(const Request& r) {
  auto doc = decodeBodyJSON(r);
  if (!doc) return std::unexpected(doc.error());
  Params out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) {
    return std::unexpected(bodyDecodeError(fmt::format("cannot read a JSON {} as an object", doc->type_name())));
  }
  for (const auto& [name, value] : doc->items()) {
    auto& values = out[name];
    if (isMatchName(lower(name))) {
      if (!value.is_array()) continue;
      for (const auto& item : value)
        if (item.is_string()) values.push_back(item.get<std::string>());
    } else {
      values.push_back(scalarText(value));
    }
  }
  return out;
}

errors::Result<Params> bodyParams(const Request& r) {
  auto body = r.Body();
  if (!body) {
    return std::unexpected(errors::New(errors::ErrInvalidValue, "unable to read request body: " + body.error().Msg));
  }
  // The field's first value, read in place (Get copies it).
  const auto& contentType = r.Header.Values("Content-Type");
  if (!contentType.empty() && contentType.front() == "application/json") return jsonParams(r);
  return parseParams(*body, "form parameter");
}

// The label name of a label-values path, from the path decoded once more.
errors::Result<std::string> labelName(const Request& r) {
  auto path = pathRest(r, "");
  if (!path) return std::unexpected(path.error());
  std::string_view rest = *path;
  for (std::string_view lead : {std::string_view("/promql"), std::string_view("/api/v1"), std::string_view("/label/")})
    if (rest.starts_with(lead)) rest.remove_prefix(lead.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.ends_with("/values")) rest.remove_suffix(std::string_view("/values").size());
  return std::string(rest);
}

ErrorValue failureValue(const data::PromQLFailure& failure) {
  return std::visit([](const auto& e) -> ErrorValue { return e; }, failure);
}

template <class Record>
data::PromQLAnswer callService(DataService& svc, const request::Context& ctx, Operation op, const std::string& label,
                               Record& q) {
  if constexpr (std::is_same_v<Record, data::PromQLInstantQuery>) {
    return svc.GetPromQLInstantQuery(ctx, &q);
  } else if constexpr (std::is_same_v<Record, data::PromQLRangeQuery>) {
    return svc.GetPromQLRangeQuery(ctx, &q);
  } else if constexpr (std::is_same_v<Record, data::PromQLSeriesQuery>) {
    return svc.GetPromQLSeriesQuery(ctx, &q);
  } else if constexpr (std::is_same_v<Record, data::PromQLLabelQuery>) {
    if (op == Operation::LabelValues) return svc.GetPromQLLabelValuesQuery(ctx, label, &q);
    return svc.GetPromQLLabelQuery(ctx, &q);
  } else {
    return svc.GetPromQLMetadataQuery(ctx, &q);
  }
}

// One query, by GET or POST: the data service, the label name, the parameters, the operation,
// then the envelope ("[]" when there is none) or the failure in its own form. read: the record as
// the parameters filled it already (the request's text does not change), taken from when set.
template <class Record>
void runQuery(Server& s, ResponseWriter& w, Request& r, Operation op, std::optional<Record>* read = nullptr) {
  auto svc = getDataService(s);
  if (!svc) {
    return s.RespondError(errors::New(errors::ErrUnavailable, "server Lumbra client is not available"), w, r);
  }
  std::string label;
  if (op == Operation::LabelValues) {
    auto name = labelName(r);
    if (!name) return s.RespondError(name.error(), w, r);
    label = std::move(*name);
  }
  Record q;
  if (read && *read) {
    q = std::move(**read);
    read->reset();
  } else {
    const bool post = r.Method == "POST";
    auto params = post ? bodyParams(r) : parseParams(r.RawQuery, "query parameter");
    if (!params) return s.RespondError(params.error(), w, r);
    readParams(*params, q);
    if constexpr (std::is_same_v<Record, data::PromQLInstantQuery> || std::is_same_v<Record, data::PromQLRangeQuery>) {
      if (post && q.Query.empty()) return s.RespondError(errors::New(errors::ErrInvalidValue, "invalid query"), w, r);
    }
  }

  auto answer = callService(*svc, r.Ctx, op, label, q);
  if (answer.Err) return s.RespondError(failureValue(*answer.Err), w, r);
  if (answer.Cached) w.Header().Set("X-Qorvanta-Cached-Result", "true");
  if (!answer.Response) return writeJSONAnswer(s, w, r, 200, json::Value::array());
  std::string body;
  answer.Response->AppendJSON(body, true);
  body += '\n';
  writeAnswer(s, w, r, 200, body);
}

// The instant query's result-cache key as runQuery will have the gateway ask for it; none where
// runQuery refuses the parameters. The record the parameters fill is kept in read for runQuery.
std::optional<std::string> instantResultKey(const Request& r, std::int32_t accountID,
                                            std::optional<data::PromQLInstantQuery>& read) {
  if (!read) {
    const bool post = r.Method == "POST";
    auto params = post ? bodyParams(r) : parseParams(r.RawQuery, "query parameter");
    if (!params) return std::nullopt;
    data::PromQLInstantQuery q;
    readParams(*params, q);
    if (post && q.Query.empty()) return std::nullopt;
    read = std::move(q);
  }
  return data::PromQLInstantResultKey(*read, accountID, std::chrono::system_clock::now());
}

void GetPromQLBuildInfo(Server& s, ResponseWriter& w, Request& r) {
  json::Value data = json::Value::object();
  data["buildTime"] = config::ServiceBuildTime();
  data["dravikVersion"] = config::ServiceVersion();
  data["revision"] = config::ServiceCommitID();
  data["version"] = PromQLBuildInfoVersion;
  json::Value body = json::Value::object();
  body["status"] = "success";
  body["data"] = std::move(data);
  writeJSONAnswer(s, w, r, 200, body);
}

// The path under either prefix, with or without one trailing "/": the rest after the prefix.
std::string_view underPrefix(std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path.starts_with(kLongPrefix)) return path.substr(kLongPrefix.size());
  if (path.starts_with(kShortPrefix)) return path.substr(kShortPrefix.size());
  return {};
}

// At least one byte between the label prefix and the values suffix, one trailing "/" allowed.
bool isLabelValuesPath(std::string_view path) {
  for (std::string_view prefix : {std::string_view("/promql/label/"), std::string_view("/promql/api/v1/label/")}) {
    if (!path.starts_with(prefix)) continue;
    std::string_view rest = path.substr(prefix.size());
    if (rest.ends_with('/')) rest.remove_suffix(1);
    if (rest.size() > std::string_view("/values").size() && rest.ends_with("/values")) return true;
  }
  return false;
}

}  // namespace

void Server::PromQLHandler(ResponseWriter& w, Request& r) {
  const bool get = r.Method == "GET";
  if (!get && r.Method != "POST") return NotFoundHandler(w, r);

  // The instant query's parameters as its entry's key read them, for the route to take.
  std::optional<data::PromQLInstantQuery> read;
  Handler route;
  bool instant = false;
  auto query = [this](Operation op, auto record) -> Handler {
    using Record = decltype(record);
    return [this, op](ResponseWriter& w2, Request& r2) { runQuery<Record>(*this, w2, r2, op); };
  };
  if (isLabelValuesPath(r.Path)) {
    route = query(Operation::LabelValues, data::PromQLLabelQuery{});
  } else {
    const std::string_view rest = underPrefix(r.Path);
    if (rest == "/status/buildinfo" && get) {
      route = [this](ResponseWriter& w2, Request& r2) { GetPromQLBuildInfo(*this, w2, r2); };
    } else if (rest == "/query") {
      route = [this, &read](ResponseWriter& w2, Request& r2) {
        runQuery<data::PromQLInstantQuery>(*this, w2, r2, Operation::Instant, &read);
      };
      instant = true;
    } else if (rest == "/query_range") {
      route = query(Operation::Range, data::PromQLRangeQuery{});
    } else if (rest == "/series") {
      route = query(Operation::Series, data::PromQLSeriesQuery{});
    } else if (rest == "/labels") {
      route = query(Operation::Labels, data::PromQLLabelQuery{});
    } else if (rest == "/metadata") {
      route = query(Operation::Metadata, data::PromQLMetadataQuery{});
    }
  }
  if (!route) return NotFoundHandler(w, r);
  std::optional<ResultReadAhead> ahead;
  if (instant) ahead.emplace(r, [&r, &read](std::int32_t accountID) { return instantResultKey(r, accountID, read); });
  makeHandler("promql", r.Method, true, true, std::move(route))(w, r);
}

}  // namespace dravik::server
