/*
 * Converts ZELK queries, responses, errors and cached outcomes between the gateway's records, the
 * library's types and JSON. Responses go through the library's own JSON functions, while errors
 * are read member by member here. Encode and Decode build on these conversions to store an outcome
 * as text and read it back. Failures to decode a response or an error carry one common prefix and
 * the parser code.
 */
#include "lumbra/zelk.h"

#include <nlohmann/json.hpp>

#include "lumbra/detail/result_cache.h"
#include "tolvarkit/df4_json.h"
#include "tolvarkit/zelk.h"

namespace dravik::lumbra {

namespace {

errors::Error decodeError(std::string message) {
  return errors::New(errors::ErrParser, "unable to decode cache record: " + std::move(message));
}

// Copies, since the response is const and may be shared through a cached outcome. Query is left
// behind, which keeps the statement out of the JSON.
tolvarkit::DF4Response toLibrary(const DF4Response& r) {
  tolvarkit::DF4Response out;
  out.Ver = r.Ver;
  out.Head = r.Head;
  out.Meta = r.Meta;
  out.Data = r.Data;
  return out;
}

}  // namespace

// Numbers are tested against zero, not for being positive, so a negative start is still written.
// An account of 42 becomes the text "42", while the other numbers stay numbers.
json::Value ZELKQuery::ToJSON() const {
  json::Value out = json::Value::object();
  out["explain"] = Explain;
  if (IgnoreDurationLimits) out["ignore_duration_limits"] = true;
  if (Debug != 0) out["_debug"] = Debug;
  if (Period != 0) out["period"] = Period;
  if (ID != 0) out["_id"] = ID;
  if (AccountID != 0) out["account_id"] = std::to_string(AccountID);
  if (Start != 0) out["start_time"] = Start;
  if (Timeout != 0) out["_timeout"] = Timeout;
  if (MinPrefill != 0) out["min_prefill"] = MinPrefill;
  if (End != 0) out["end_time"] = End;
  if (!Format.empty()) out["format"] = Format;
  if (!Query.empty()) out["q"] = Query;
  if (!PrepareResults.empty()) out["prepare_results"] = PrepareResults;
  if (!Method.empty()) out["method"] = Method;
  if (!Expansion.empty()) out["expansion"] = Expansion;
  return out;
}

// Copies each member, zero and empty ones included. A new member has to be added here and in
// ToJSON, as neither is derived from the other.
tolvarkit::ZELKQuery ZELKQuery::Library() const {
  tolvarkit::ZELKQuery q;
  q.Explain = Explain;
  q.IgnoreDurationLimits = IgnoreDurationLimits;
  q.Debug = Debug;
  q.Period = Period;
  q.ID = ID;
  q.AccountID = AccountID;
  q.Start = Start;
  q.Timeout = Timeout;
  q.MinPrefill = MinPrefill;
  q.End = End;
  q.Format = Format;
  q.Query = Query;
  q.PrepareResults = PrepareResults;
  q.Method = Method;
  q.Expansion = Expansion;
  return q;
}

errors::Result<json::Value> DF4ResponseToJSON(const DF4Response& response) {
  auto out = tolvarkit::df4ResponseToJSON(toLibrary(response));
  if (!out) return std::unexpected(errors::New(errors::ErrParser, out.error().Text()));
  return std::move(*out);
}

errors::Result<DF4Response> DF4ResponseFromJSON(const json::Value& value) {
  auto in = tolvarkit::df4ResponseFromJSON(value);
  if (!in) return std::unexpected(decodeError(in.error().Text()));
  // The last member, Query, is set empty because the JSON form does not hold it.
  return DF4Response{std::move(in->Ver), std::move(in->Head), std::move(in->Meta), std::move(in->Data), {}};
}

// Calls itself for nested errors, so a chain of causes is rebuilt to its full depth. Members with
// an unknown name are skipped, a null member counts as absent, and the first member of a wrong
// type ends the decoding.
errors::Result<errors::Error> ErrorFromJSON(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(decodeError("an error is not an object"));
  errors::Error e;
  for (const auto& [key, member] : value.items()) {
    if (member.is_null()) continue;
    // Both helpers leave the target untouched and return false on a wrong type; the check at the
    // end of the loop turns that into an error naming the member.
    auto text = [&](std::string& out) -> bool {
      if (!member.is_string()) return false;
      out = member.get<std::string>();
      return true;
    };
    auto number = [&](std::int64_t& out) -> bool {
      if (!member.is_number_integer()) return false;
      out = member.get<std::int64_t>();
      return true;
    };
    bool ok = true;
    if (key == "code") {
      ok = text(e.CodeName);
    } else if (key == "status") {
      ok = number(e.Status);
    } else if (key == "message") {
      ok = text(e.Msg);
    } else if (key == "procedure") {
      ok = text(e.Proc);
    } else if (key == "server") {
      ok = text(e.Svr);
    } else if (key == "time") {
      ok = number(e.Time);
    } else if (key == "error") {
      auto inner = ErrorFromJSON(member);
      if (!inner) return std::unexpected(inner.error());
      e.Err = std::make_shared<const errors::Error>(std::move(*inner));
    } else if (key == "errors") {
      if (!member.is_array()) return std::unexpected(decodeError("\"errors\" is not a list"));
      for (const auto& one : member) {
        if (one.is_null()) {
          // Null entries are kept as null pointers so that the other errors keep their positions:
          // [null, e] gives two entries, not one.
          e.Errors.push_back(nullptr);
          continue;
        }
        auto inner = ErrorFromJSON(one);
        if (!inner) return std::unexpected(inner.error());
        e.Errors.push_back(std::make_shared<const errors::Error>(std::move(*inner)));
      }
    }
    if (!ok) return std::unexpected(decodeError("error member \"" + key + "\" has the wrong type"));
  }
  return e;
}

// The text is put together by hand. Each optional member can end with a comma because "running" is
// written last in every case. With neither a response nor an error the result is {"running":false}
// and a line feed.
errors::Result<std::string> ZELKCacheResult::Encode() const {
  std::string out = "{";
  if (Response) {
    auto response = DF4ResponseToJSON(*Response);
    if (!response) return std::unexpected(response.error());
    out += "\"response\":";
    json::AppendValue(out, *response);
    out += ',';
  }
  if (Error) {
    out += "\"error\":";
    Error->AppendJSON(out);
    out += ',';
  }
  out += Running ? "\"running\":true}\n" : "\"running\":false}\n";
  return out;
}

errors::Result<ZELKCacheResult> ZELKCacheResult::Decode(std::string_view text) {
  ZELKCacheResult out;
  // The two callbacks fill the outcome while the text is read, and the reader itself returns the
  // running flag. If either part fails to decode, the half-filled outcome is dropped and just the
  // error is returned.
  auto running = readStoredOutcome(
      text,
      [&](json::Value& member) -> errors::Status {
        auto response = DF4ResponseFromJSON(member);
        if (!response) return std::unexpected(response.error());
        out.Response = std::make_shared<const DF4Response>(std::move(*response));
        return {};
      },
      [&](json::Value& member) -> errors::Status {
        auto err = ErrorFromJSON(member);
        if (!err) return std::unexpected(err.error());
        out.Error = std::move(*err);
        return {};
      });
  if (!running) return std::unexpected(running.error());
  out.Running = *running;
  return out;
}

}  // namespace dravik::lumbra
