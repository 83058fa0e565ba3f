/*
 * Sends a ZELK query to a database node and turns the answer into a DF4Response or an error.
 * GetZELKQueryContext picks a node, encodes the query as JSON, posts it and hands the body to
 * decodeDF4Answer. When the request fails but an answer came back, parseZELKError tries to read
 * the body as an error record, and Error::FromZELK carries that record inside the returned error.
 */
#include "tolvarkit/zelk.h"

#include <nlohmann/json.hpp>

#include "json/json.h"
#include "tolvarkit/client.h"
#include "tolvarkit/codec.h"
#include "tolvarkit/df4.h"
#include "tolvarkit/df4_json.h"

namespace tolvarkit {
namespace {

using Value = nlohmann::ordered_json;

bool textList(const Value& v, std::optional<std::vector<std::string>>& out) {
  // Null leaves the list absent, while a null element inside a list becomes an empty text. The
  // output is assigned only after each element has passed.
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  std::vector<std::string> list;
  for (const auto& e : v) {
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      return false;
    }
  }
  out = std::move(list);
  return true;
}

Value textListJSON(const std::optional<std::vector<std::string>>& list) {
  // An absent list is written as null and an empty one as [], the same distinction textList makes
  // when reading.
  if (!list) return nullptr;
  Value out = Value::array();
  for (const auto& t : *list) out.push_back(t);
  return out;
}

}  // namespace

Value ZELKQueryToJSON(const ZELKQuery& q) {
  Value out = Value::object();
  // Written even when false, unlike the members below, which are left out at their zero value.
  out["explain"] = q.Explain;
  if (q.IgnoreDurationLimits) out["ignore_duration_limits"] = true;
  if (q.Debug != 0) out["_debug"] = q.Debug;
  if (q.Period != 0) out["period"] = q.Period;
  if (q.ID != 0) out["_id"] = q.ID;
  if (q.AccountID != 0) out["account_id"] = std::to_string(q.AccountID);
  if (q.Start != 0) out["start_time"] = q.Start;
  if (q.Timeout != 0) out["_timeout"] = q.Timeout;
  if (q.MinPrefill != 0) out["min_prefill"] = q.MinPrefill;
  if (q.End != 0) out["end_time"] = q.End;
  if (!q.Format.empty()) out["format"] = q.Format;
  if (!q.Query.empty()) out["q"] = q.Query;
  if (!q.PrepareResults.empty()) out["prepare_results"] = q.PrepareResults;
  if (!q.Method.empty()) out["method"] = q.Method;
  if (!q.Expansion.empty()) out["expansion"] = q.Expansion;
  return out;
}

std::string ZELKError::Message() const {
  // Without a usable message the result is an empty text, so callers cannot tell a missing message
  // from an empty one.
  if (!UserError || !UserError->is_object()) return {};
  auto it = UserError->find("message");
  if (it == UserError->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string ZELKError::String() const {
  Value out = Value::object();
  out["locals"] = textListJSON(Locals);
  out["method"] = Method;
  out["trace"] = textListJSON(Trace);
  out["user_error"] = UserError ? sortedMembers(*UserError) : Value(nullptr);
  out["status"] = Status;
  out["arguments"] = Arguments ? sortedMembers(*Arguments) : Value(nullptr);
  out["success"] = Success;
  return encodeJSON(out);
}

std::optional<ZELKError> parseZELKError(std::string_view body) {
  auto parsed = dravik::json::Read(body);
  // No record is returned for unreadable JSON or a non-object, which lets the caller fall back to
  // the request's own error.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  ZELKError e;
  // Unknown members are skipped and missing ones keep their defaults, so even "{}" gives a record.
  // A known member of the wrong type rejects the whole body.
  for (const auto& [key, v] : parsed->items()) {
    if (key == "locals" || key == "trace") {
      if (!textList(v, key == "locals" ? e.Locals : e.Trace)) return std::nullopt;
    } else if (key == "method" || key == "status") {
      if (v.is_null()) continue;
      if (!v.is_string()) return std::nullopt;
      (key == "method" ? e.Method : e.Status) = v.get<std::string>();
    } else if (key == "user_error" || key == "arguments") {
      if (v.is_null()) continue;
      if (!v.is_object()) return std::nullopt;
      (key == "user_error" ? e.UserError : e.Arguments) = std::make_shared<const Value>(v);
    } else if (key == "success") {
      if (v.is_null()) continue;
      if (!v.is_boolean()) return std::nullopt;
      e.Success = v.get<bool>();
    }
  }
  return e;
}

Error Error::FromZELK(ZELKError zelk) {
  // The text must be built before the record is moved from on the next line.
  Error err(zelk.String());
  err.zelk_ = std::make_shared<const ZELKError>(std::move(zelk));
  return err;
}

// Reads a DF4 answer body after repairing the database's bare infinities.
Result<DF4Response> decodeDF4Answer(std::string_view body) {
  // JSON has no notation for infinity, so the repair has to come before decodeJSON.
  const std::string repaired = replaceInf(body);
  auto v = decodeJSON(repaired);
  if (!v) return Fail(Error::Wrap("unable to decode Lumbra response", v.error()));
  auto r = df4ResponseFromJSON(*v);
  if (!r) {
    return Fail(Error::Wrap("unable to decode Lumbra response", Error::Wrap("failed to decode JSON", r.error())));
  }
  return r;
}

Result<DF4Response> TolvarClient::GetZELKQueryContext(const Context& ctx, ZELKQuery* query, const Nodes& nodes) {
  NodePtr node = chooseNode(nodes);
  if (!node) return Fail("unable to get active node");
  if (!query) return Fail("invalid ZELK query: null");
  // This changes the caller's query, which keeps the format after the call. It must be set before
  // encoding, because the answer is decoded as DF4.
  query->Format = "DF4";
  std::string body = encodeJSON(ZELKQueryToJSON(*query));
  // The encoder's closing line feed is not sent.
  if (!body.empty() && body.back() == '\n') body.pop_back();
  RequestResult r = DoRequestContext(ctx, node, "POST", "/extension/lua/public/zelk_v1", std::string_view(body));
  if (r.Err) {
    if (r.HasAnswer) {
      // If the body is no error record, the request's own error is returned below.
      if (auto zelk = parseZELKError(r.Body)) return Fail(Error::FromZELK(std::move(*zelk)));
    }
    return Fail(*r.Err);
  }
  auto response = decodeDF4Answer(r.Body);
  if (!response) return response;
  // The query text is copied from the request, so the response can be matched to what was asked.
  response->Query = query->Query;
  return response;
}

Result<DF4Response> TolvarClient::GetZELKQuery(ZELKQuery* query, const Nodes& nodes) {
  return GetZELKQueryContext(Context(), query, nodes);
}

}  // namespace tolvarkit
