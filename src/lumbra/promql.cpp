/*
 * Converts the PromQL request records to their log form and to the library's records, writes
 * responses as JSON, and turns cached outcomes into text and back. A response has two writers,
 * ToJSON for the cache entry and AppendJSON for direct output, and a member added to one must be
 * added to the other. Encode and Decode form a pair: what Encode leaves out as empty, Decode
 * restores as an empty field. Decoding goes through readEnvelope for both the response and the
 * error, and a member of the wrong type fails the whole entry.
 */
#include "lumbra/promql.h"

#include <nlohmann/json.hpp>

#include "lumbra/detail/result_cache.h"
#include "tolvarkit/promql.h"

namespace dravik::lumbra {

namespace {

// Empty and absent are the same thing in these records: a query "up" with no time or timeout gives
// just {"query":"up"}.
void text(json::Value& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}
void list(json::Value& out, const char* key, const std::vector<std::string>& value) {
  if (!value.empty()) out[key] = value;
}

// A query record's log form: its selectors as "match[]", then its texts in the order given, each
// member left out when empty.
json::Value membersOf(const std::vector<std::string>* match,
                      std::initializer_list<std::pair<const char*, const std::string*>> texts) {
  json::Value out = json::Value::object();
  // A null pointer marks a record that has no selectors at all; an empty list has the same effect.
  if (match) list(out, "match[]", *match);
  for (const auto& [key, value] : texts) text(out, key, *value);
  return out;
}

errors::Error decodeError(std::string message) {
  return errors::New(errors::ErrParser, "unable to decode cache record: " + std::move(message));
}

// One element of the wrong type rejects the whole list: ["a", 1] is an error, not a list holding
// "a".
errors::Result<std::vector<std::string>> texts(const json::Value& v, const std::string& key) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return std::unexpected(decodeError("\"" + key + "\" is not a list"));
  for (const auto& one : v) {
    if (!one.is_string()) return std::unexpected(decodeError("\"" + key + "\" holds a value that is not a text"));
    out.push_back(one.get<std::string>());
  }
  return out;
}

// The five members both records share; Data comes back as the JSON value.
struct envelope {
  std::string status, errorType, error;
  json::Value data;
  std::vector<std::string> warnings;
};

// The data value is moved out of v, which is the decoded record's own.
errors::Result<envelope> readEnvelope(json::Value& v, const char* errorKey) {
  if (!v.is_object()) return std::unexpected(decodeError("not an object"));
  envelope e;
  for (auto& [key, member] : v.items()) {
    if (key == "data") {
      e.data = std::move(member);
      continue;
    }
    // Null is skipped before the type checks, so {"status":null} reads like {} instead of failing
    // as "not a text".
    if (member.is_null()) continue;
    if (key == "warnings") {
      auto w = texts(member, key);
      if (!w) return std::unexpected(w.error());
      e.warnings = std::move(*w);
      continue;
    }
    // Only these keys have a place in the envelope. Others yield no target and are passed over, so
    // an entry with extra members still decodes.
    std::string* target = key == "status" ? &e.status : key == "errorType" ? &e.errorType : key == errorKey ? &e.error : nullptr;
    if (!target) continue;
    if (!member.is_string()) return std::unexpected(decodeError("\"" + key + "\" is not a text"));
    *target = member.get<std::string>();
  }
  return e;
}

}  // namespace

json::Value PromQLInstantQuery::ToJSON() const {
  return membersOf(nullptr, {{"query", &Query}, {"time", &Time}, {"timeout", &Timeout}, {"account_id", &AccountID}});
}
// The fields are matched to the library's record by position, here and in the other Library
// methods. As they are nearly all plain texts, a swapped pair would still compile and send the
// wrong parameters.
tolvarkit::PromQLInstantQuery PromQLInstantQuery::Library() const { return {Query, Time, Timeout, AccountID}; }

json::Value PromQLRangeQuery::ToJSON() const {
  return membersOf(nullptr, {{"query", &Query},
                             {"start", &Start},
                             {"end", &End},
                             {"step", &Step},
                             {"timeout", &Timeout},
                             {"account_id", &AccountID}});
}
tolvarkit::PromQLRangeQuery PromQLRangeQuery::Library() const { return {Query, Start, End, Step, Timeout, AccountID}; }

json::Value PromQLSeriesQuery::ToJSON() const {
  return membersOf(&Match, {{"start", &Start}, {"end", &End}, {"account_id", &AccountID}});
}
tolvarkit::PromQLSeriesQuery PromQLSeriesQuery::Library() const { return {Match, Start, End, AccountID}; }

json::Value PromQLLabelQuery::ToJSON() const {
  return membersOf(&Match, {{"start", &Start}, {"end", &End}, {"account_id", &AccountID}});
}
tolvarkit::PromQLLabelQuery PromQLLabelQuery::Library() const { return {Match, Start, End, AccountID}; }

json::Value PromQLMetadataQuery::ToJSON() const {
  return membersOf(nullptr, {{"limit", &Limit}, {"metric", &Metric}, {"account_id", &AccountID}});
}
tolvarkit::PromQLMetadataQuery PromQLMetadataQuery::Library() const { return {Limit, Metric, AccountID}; }

json::Value PromQLResponse::ToJSON() const {
  json::Value out = json::Value::object();
  text(out, "status", Status);
  // No data can mean a null pointer or a pointer to a JSON null; both leave the member out.
  if (Data && !Data->is_null()) out["data"] = *Data;
  text(out, "errorType", ErrorType);
  text(out, "error", Error);
  list(out, "warnings", Warnings);
  return out;
}

void PromQLResponse::AppendJSON(std::string& out, bool escapeHTML) const {
  bool first = true;
  auto key = [&](std::string_view name) {
    out += first ? '{' : ',';
    first = false;
    json::AppendQuoted(out, name, escapeHTML);
    out += ':';
  };
  auto text = [&](std::string_view name, const std::string& value) {
    if (value.empty()) return;
    key(name);
    json::AppendQuoted(out, value, escapeHTML);
  };
  text("status", Status);
  if (Data && !Data->is_null()) {
    key("data");
    json::AppendValue(out, *Data, {.escapeHTML = escapeHTML});
  }
  text("errorType", ErrorType);
  text("error", Error);
  if (!Warnings.empty()) {
    key("warnings");
    for (std::size_t i = 0; i < Warnings.size(); ++i) {
      out += i == 0 ? '[' : ',';
      json::AppendQuoted(out, Warnings[i], escapeHTML);
    }
    out += ']';
  }
  // The opening brace is written only with the first key, so a response with nothing to write
  // still lacks it and needs both braces here.
  out += first ? "{}" : "}";
}

json::Value PromQLQueryData::ToJSON() const {
  json::Value out = json::Value::object();
  out["resultType"] = ResultType;
  out["result"] = Result ? *Result : json::Value();
  return out;
}

errors::Result<std::string> PromQLCacheResult::Encode() const {
  json::Value out = json::Value::object();
  if (Response) out["response"] = Response->ToJSON();
  if (Error) {
    // The error is stored through its own JSON text, parsed again so that it nests as an object
    // rather than as a quoted string.
    auto e = json::Read(Error->JSON());
    if (!e) return std::unexpected(errors::New(errors::ErrParser, e.error().message));
    out["error"] = std::move(*e);
  }
  out["running"] = Running;
  return json::Write(out, {.escapeHTML = true, .trailingNewline = true});
}

errors::Result<PromQLCacheResult> PromQLCacheResult::Decode(std::string_view textIn) {
  PromQLCacheResult out;
  // The first callback fills the response, the second the error, and the returned value is the
  // running flag. If any part fails, the half-filled outcome is dropped and only the error is
  // returned.
  auto running = readStoredOutcome(
      textIn,
      [&](json::Value& member) -> errors::Status {
        auto e = readEnvelope(member, "error");
        if (!e) return std::unexpected(e.error());
        out.Response = std::make_shared<const PromQLResponse>(
            PromQLResponse{std::move(e->status),
                           e->data.is_null() ? nullptr : std::make_shared<const json::Value>(std::move(e->data)),
                           std::move(e->errorType), std::move(e->error), std::move(e->warnings)});
        return {};
      },
      [&](json::Value& member) -> errors::Status {
        auto e = readEnvelope(member, "error");
        if (!e) return std::unexpected(e.error());
        // PromQLError keeps its data as text, so the decoded value is written out again. Null has
        // to become an empty text, since writing it would give "null", which no longer counts as
        // absent.
        out.Error = PromQLError{std::move(e->status), e->data.is_null() ? std::string() : json::Write(e->data),
                                std::move(e->errorType), std::move(e->error), std::move(e->warnings)};
        return {};
      });
  if (!running) return std::unexpected(running.error());
  out.Running = *running;
  return out;
}

}  // namespace dravik::lumbra
