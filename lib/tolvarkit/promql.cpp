/*
 * Converts PromQL queries, responses and errors to JSON, reads responses back, and rewrites series
 * selectors as tag queries. Responses and errors go through one shared builder, so both have the
 * same shape, and empty texts are left out of it as they are out of the queries. An error keeps
 * its record beside the rendered text. The selector conversion stands apart from the JSON code and
 * works on the text one character at a time.
 */
#include "tolvarkit/promql.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/json.h"
#include "tolvarkit/base64.h"
#include "tolvarkit/codec.h"

namespace tolvarkit {
namespace {

using JSON = nlohmann::ordered_json;

void putText(JSON& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}

std::string_view trimSpace(std::string_view text) {
  // A fixed ASCII set, so the result does not depend on the locale as isspace would.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Encoding keeps commas, colons, quotes and brackets in the text from being read as syntax of the
// tag query. The quoted form is for exact text, the slashed form for patterns.
std::string quotedForm(std::string_view text) { return "b\"" + EncodeBase64(text) + "\""; }
std::string slashedForm(std::string_view text) { return "b/" + EncodeBase64(text) + "/"; }

JSON responseJSON(const std::string& status, const std::shared_ptr<const JSON>& data, const std::string& errorType,
                  const std::string& error, const std::vector<std::string>& warnings) {
  JSON out = JSON::object();
  putText(out, "status", status);
  // A missing pointer and a JSON null both count as no data.
  if (data && !data->is_null()) out["data"] = *data;
  putText(out, "errorType", errorType);
  putText(out, "error", error);
  if (!warnings.empty()) out["warnings"] = warnings;
  return out;
}

}  // namespace

JSON PromQLResponseToJSON(const PromQLResponse& r) {
  return responseJSON(r.Status, r.Data, r.ErrorType, r.Error, r.Warnings);
}

std::string PromQLError::String() const { return encodeJSON(responseJSON(Status, Data, ErrorType, Err, Warnings)); }

Error Error::FromPromQL(PromQLError promql) {
  // The text must be rendered before the next line moves the record away.
  Error err(promql.String());
  err.promql_ = std::make_shared<const PromQLError>(std::move(promql));
  return err;
}

JSON PromQLInstantQueryToJSON(const PromQLInstantQuery& q) {
  JSON out = JSON::object();
  putText(out, "query", q.Query);
  putText(out, "time", q.Time);
  putText(out, "timeout", q.Timeout);
  putText(out, "account_id", q.AccountID);
  return out;
}

JSON PromQLRangeQueryToJSON(const PromQLRangeQuery& q) {
  JSON out = JSON::object();
  putText(out, "query", q.Query);
  putText(out, "start", q.Start);
  putText(out, "end", q.End);
  putText(out, "step", q.Step);
  putText(out, "timeout", q.Timeout);
  putText(out, "account_id", q.AccountID);
  return out;
}

// The series and label queries carry the same members.
template <class Query>
JSON matchQueryJSON(const Query& q) {
  JSON out = JSON::object();
  // The brackets are part of the key's name; its value is a JSON array of the selectors.
  if (!q.Match.empty()) out["match[]"] = q.Match;
  putText(out, "start", q.Start);
  putText(out, "end", q.End);
  putText(out, "account_id", q.AccountID);
  return out;
}

JSON PromQLSeriesQueryToJSON(const PromQLSeriesQuery& q) { return matchQueryJSON(q); }

JSON PromQLLabelQueryToJSON(const PromQLLabelQuery& q) { return matchQueryJSON(q); }

JSON PromQLMetadataQueryToJSON(const PromQLMetadataQuery& q) {
  JSON out = JSON::object();
  putText(out, "limit", q.Limit);
  putText(out, "metric", q.Metric);
  putText(out, "account_id", q.AccountID);
  return out;
}

Result<PromQLResponse> decodePromQLResponse(std::string_view json) {
  auto v = decodeJSON(json);
  if (!v) return Fail(v.error());
  PromQLResponse r;
  // A JSON null is accepted and gives a response with all members empty, not an error.
  if (v->is_null()) return r;
  // For {"status":5} the message ends in "cannot unmarshal number into field status of type
  // string".
  auto mismatch = [](const JSON& value, std::string_view field, std::string_view type) {
    return Fail(fmt::format("failed to decode JSON: json: cannot unmarshal {} into field {} of type {}",
                            value.type_name(), field, type));
  };
  if (!v->is_object()) return mismatch(*v, "response", "PromQLResponse");
  for (const auto& [key, member] : v->items()) {
    if (key == "data") {
      // Null leaves the pointer empty. Otherwise the tree is held shared and const, so copies of
      // the response refer to the same data.
      if (!member.is_null()) r.Data = std::make_shared<const JSON>(sortedMembers(member));
      continue;
    }
    if (key == "warnings") {
      if (member.is_null()) continue;
      if (!member.is_array()) return mismatch(member, key, "[]string");
      for (const auto& w : member) {
        if (!w.is_string() && !w.is_null()) return mismatch(w, key, "string");
        // A null element becomes an empty text, so the later warnings keep their positions.
        r.Warnings.push_back(w.is_string() ? w.get<std::string>() : std::string());
      }
      continue;
    }
    std::string* target = key == "status" ? &r.Status : key == "errorType" ? &r.ErrorType : key == "error" ? &r.Error : nullptr;
    // Unknown keys are skipped and a null leaves the member empty; neither is an error.
    if (!target || member.is_null()) continue;
    if (!member.is_string()) return mismatch(member, key, "string");
    *target = member.get<std::string>();
  }
  return r;
}

// With [x] for the base64 form of x, the selector up{job="api",code!~"5.."} becomes
// and(__name:[up],and([job]:[api]),not([code]:[5..])), where the last value takes the slashed
// form. The name goes first, then one group for each matcher.
std::string ConvertSeriesSelector(std::string_view selector) {
  const std::string_view sel = trimSpace(selector);
  const std::size_t brace = sel.find('{');
  // Without a brace the position is npos, and substr then takes the whole selector as the name.
  const std::string_view name = trimSpace(sel.substr(0, brace));
  std::string out = "and(";
  // Tells whether an item has already been written, so a selector without a name starts its first
  // matcher without a comma.
  bool comma = false;
  if (!name.empty()) {
    out += "__name:" + quotedForm(name);
    comma = true;
  }
  if (brace == std::string_view::npos) return out + ")";
  const std::string_view matchers = trimSpace(sel.substr(brace + 1));
  if (matchers.empty() || matchers.back() != '}') return out + std::string(matchers) + ")";

  const std::string_view body = matchers.substr(0, matchers.size() - 1);
  // Text always gathers in value, since a label cannot be told from a value until an operator
  // follows. The operator then moves what was gathered into label and value starts again: in
  // job="api", "job" moves at the "=" and "api" remains.
  std::string label, op, value;
  auto writeMatcher = [&] {
    if (comma) out += ',';
    // The operator's first character decides negation and its last the kind of match, so "!~"
    // gives not( with the slashed form.
    out += op.starts_with('!') ? "not(" : "and(";
    if (!label.empty()) out += quotedForm(label) + ":";
    if (!value.empty()) out += op.ends_with('~') ? slashedForm(value) : quotedForm(value);
    out += ')';
  };
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    const bool hasNext = i + 1 < body.size();
    // Only commas outside quotes arrive here, because the quote branch consumes its whole text.
    if (c == ',') {
      writeMatcher();
      comma = true;
      label.clear();
      op.clear();
      value.clear();
    } else if (c == '=') {
      if (hasNext && body[i + 1] == '~') {
        op = "=~";
        // Skips the second character of the operator, which would otherwise be taken as part of
        // the value.
        ++i;
      } else {
        op = "=";
      }
      label = value;
      value.clear();
    } else if (c == '!') {
      if (!hasNext) {
        // A "!" that does not begin an operator is ordinary text.
        value += '!';
      } else if (body[i + 1] == '=' || body[i + 1] == '~') {
        op = body[i + 1] == '=' ? "!=" : "!~";
        ++i;
        label = value;
        value.clear();
      } else {
        value += '!';
        op.clear();
      }
    } else if (c == '"') {
      ++i;
      // Up to the closing quote, commas and operators are plain text. Only an escaped quote or
      // backslash loses its backslash; any other pair stays whole, so \d reaches the pattern as
      // \d. If the closing quote is absent, the text runs to the end of the body.
      while (i < body.size()) {
        const char q = body[i];
        if (q == '\\') {
          if (i + 1 < body.size()) {
            const char next = body[i + 1];
            if (next == '"') {
              value += '"';
            } else if (next == '\\') {
              value += '\\';
            } else {
              value += '\\';
              value += next;
            }
            i += 2;
          } else {
            ++i;  // a lone backslash at the end is dropped
          }
          continue;
        }
        if (q == '"') break;  // the loop's ++i consumes it
        value += q;
        ++i;
      }
    } else {
      value += c;
    }
  }
  // No comma follows the last matcher, so it has to be written after the loop.
  writeMatcher();
  return out + ")";
}

}  // namespace tolvarkit
