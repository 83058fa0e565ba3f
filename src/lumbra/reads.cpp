// Stream reads, fetches, tag searches and check tags: one library call each, with the failures the
// database reports in its own words turned into the system's codes.
#include <chrono>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "json/json.h"
#include "lumbra/detail/operation.h"

namespace dravik::lumbra {

namespace {

// Case-sensitive substring test on the error's text. The rules below depend on the exact wording,
// so a message that differs by one letter matches none of them.
bool contains(const tolvarkit::Error& err, std::string_view text) { return err.Text().find(text) != std::string::npos; }

// Rounds down, not toward zero, so half a second before the epoch gives -1 and a time after it
// simply loses its fraction.
std::int64_t unixSeconds(ValueTime t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}
// Truncates toward zero: 90.5 s gives 90, and a period under one second gives 0.
std::int64_t wholeSeconds(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Builds the text that names the operation and is quoted in its error messages. The library call
// gets the original arguments instead, so rounding here doesn't change what is read. With start
// 120 s, end 180 s, a period of one minute and type "all", the tail is
// start_ts=120&end_ts=180&rollup_span=60&type=all.
std::string rollupStatement(std::string_view uuid, std::string_view metric, std::chrono::nanoseconds period,
                            ValueTime start, ValueTime end, std::string_view dataType) {
  return fmt::format("/rollup/{}/{}?start_ts={}&end_ts={}&rollup_span={}&type={}", uuid, metric, unixSeconds(start),
                     unixSeconds(end), wholeSeconds(period), dataType);
}

// "could not parse" is the database's word for a request it cannot read.
Rows unparsable(std::string prefix, const std::string& statement) {
  // Prefix and statement are captured by value, so the returned function can outlive the arguments
  // it was made from. An empty result means this rule does not apply to the error.
  return [prefix = std::move(prefix), statement](const tolvarkit::Error& err) -> std::optional<errors::Error> {
    if (contains(err, "could not parse")) return wrapLibrary(err, errors::ErrInvalidValue, prefix + statement);
    return std::nullopt;
  };
}

// Gives one output for each input in the same order, and an empty list for an empty input. Callers
// must name Out, since it can't be deduced from the arguments; the other two types can.
template <class Out, class In, class Convert>
std::vector<Out> convertAll(const std::vector<In>& in, Convert convert) {
  std::vector<Out> out;
  out.reserve(in.size());
  for (const auto& v : in) out.push_back(convert(v));
  return out;
}

// The pattern is compiled on the first call and shared by later ones; the language makes that
// first initialization thread-safe. It wants exactly three digits in brackets, the first a 4:
// "[404]" matches, "[500]" and "[4040]" do not.
const RE2& userStatus() {
  static const RE2 re(R"(\[4\d\d\])");
  return re;
}

// A fetch refused by the database: its status tells a user error from a database error, and the
// JSON object in its body says why.
errors::Error fetchRefusal(operation& op, const tolvarkit::Error& err, const FetchQuery& query) {
  const std::string& text = err.Text();
  // Status 520 has to be handled before the general test: it isn't a 4xx, so further down it would
  // come out as a database error although the request is at fault.
  if (text.find("error returned from Lumbra: [520]") != std::string::npos)
    return wrapLibrary(err, errors::ErrInvalidValue, "invalid fetch request: " + query.String());
  const bool user = RE2::PartialMatch(text, userStatus());
  // The body is taken from the first opening brace to the last closing one, which keeps nested
  // objects whole and drops the words around them.
  const auto first = text.find('{');
  const auto last = text.rfind('}');
  // Without a usable pair of braces, or with the last closing one ahead of the first opening one,
  // there is no body to quote. The status alone then picks the code.
  if (first == std::string::npos || last == std::string::npos || last < first) {
    return user ? wrapLibrary(err, errors::ErrInvalidValue, "Lumbra user error")
                : wrapLibrary(err, errors::ErrDatabase, "Lumbra database error");
  }
  // The extra 1 keeps the closing brace: braces at 10 and 20 give 11 characters. The view points
  // into the error's own text, so nothing is copied.
  const std::string_view body = std::string_view(text).substr(first, last - first + 1);
  std::string message;
  // Holds the reason why the body could not be used. A missing or null "error" member is not such
  // a reason: the message just stays empty and the status still decides the code.
  std::optional<std::string> bad;
  if (auto doc = json::ReadAll(body); !doc) {
    bad = doc.error().message;
  } else if (!doc->is_object()) {
    bad = "the error message is not a JSON object";
  } else if (auto it = doc->find("error"); it != doc->end() && !it->is_null()) {
    if (it->is_string())
      message = it->get<std::string>();
    else
      bad = "the member \"error\" is not a text";
  }
  // A body that can't be read is reported as a database error even when the status was a 4xx. The
  // full original text goes into the message, because no part of it could be picked out.
  if (bad) {
    return errors::WrapForeign(errors::Foreign{*bad, {}}, errors::ErrDatabase,
                               "unable to parse Lumbra error message JSON: " + text);
  }
  // Counted in addition to the error being returned, and for either kind of status. Refusals that
  // returned above, such as a 520 or one without a body, do not reach this count.
  if (message.find("timeout") != std::string::npos) op.Count("lumbra_timeouts", "lumbra");
  return user ? wrapLibrary(err, errors::ErrInvalidValue, "Lumbra user error: " + message)
              : wrapLibrary(err, errors::ErrDatabase, "Lumbra database error: " + message);
}

}  // namespace

// The other reads here follow the same order: create the operation with its statement, let Start
// refuse before the library is called, turn a library failure into an error through Fail, and
// report Succeeded before converting the values.
errors::Result<std::vector<RollupValue>> Client::GetRollupData(const request::Context& ctx, std::string_view checkUUID,
                                                               std::string_view metric, std::chrono::nanoseconds period,
                                                               ValueTime start, ValueTime end,
                                                               std::string_view dataType) {
  operation op(*this, ctx, "rollup", rollupStatement(checkUUID, metric, period, start, end, dataType));
  if (auto st = op.Start(); !st) return std::unexpected(st.error());
  auto got = op.Library().ReadRollupValuesContext(op.CallContext(), checkUUID, metric, period, start, end, dataType);
  if (!got) {
    const std::string& statement = op.Statement();
    // Made ahead of the callback so that the data type rule can be tried first and the shared
    // "could not parse" rule second.
    auto parse = unparsable("invalid rollup query: ", statement);
    return std::unexpected(op.Fail(
        got.error(),
        [&](const tolvarkit::Error& err) -> std::optional<errors::Error> {
          if (contains(err, "invalid rollup data type"))
            return wrapLibrary(err, errors::ErrInvalidValue, "invalid rollup data type: " + statement);
          return parse(err);
        },
        "unable to read rollup data"));
  }
  op.Succeeded();
  // A value the database lacks stays an empty optional and does not turn into zero.
  return convertAll<RollupValue>(*got, [](const tolvarkit::RollupValue& v) { return RollupValue{v.Time, v.Value}; });
}

errors::Result<std::vector<RollupAllValue>> Client::GetRollupAllData(const request::Context& ctx,
                                                                     std::string_view checkUUID, std::string_view metric,
                                                                     std::chrono::nanoseconds period, ValueTime start,
                                                                     ValueTime end) {
  // The library method for this read takes no data type, so "all" appears just in the statement,
  // where it tells this read from a typed rollup.
  operation op(*this, ctx, "rollup", rollupStatement(checkUUID, metric, period, start, end, "all"));
  if (auto st = op.Start(); !st) return std::unexpected(st.error());
  auto got = op.Library().ReadRollupAllValuesContext(op.CallContext(), checkUUID, metric, period, start, end);
  if (!got)
    return std::unexpected(
        op.Fail(got.error(), unparsable("invalid rollup query: ", op.Statement()), "unable to read all rollup data"));
  op.Succeeded();
  return convertAll<RollupAllValue>(*got,
                                    [](const tolvarkit::RollupAllValue& v) { return RollupAllValue{v.Time, v.Data}; });
}

errors::Result<std::vector<HistogramValue>> Client::GetHistogramData(const request::Context& ctx,
                                                                     std::string_view checkUUID, std::string_view metric,
                                                                     std::chrono::nanoseconds period, ValueTime start,
                                                                     ValueTime end) {
  // Here the times and the period come before the check and metric, the reverse of the rollup
  // statement.
  operation op(*this, ctx, "histogram",
               fmt::format("/histogram/{}/{}/{}/{}/{}", unixSeconds(start), unixSeconds(end), wholeSeconds(period),
                           checkUUID, metric));
  if (auto st = op.Start(); !st) return std::unexpected(st.error());
  auto got = op.Library().ReadHistogramValuesContext(op.CallContext(), checkUUID, metric, period, start, end);
  if (!got)
    return std::unexpected(
        op.Fail(got.error(), unparsable("invalid histogram query: ", op.Statement()), "unable to read histogram data"));
  op.Succeeded();
  return convertAll<HistogramValue>(*got, [](const tolvarkit::HistogramValue& v) {
    // The library's bucket map is optional, the gateway's is not: an absent map becomes an empty
    // one, and callers see no difference between the two.
    return HistogramValue{v.Time, v.Period, v.Data.value_or(std::map<std::string, std::int64_t>{})};
  });
}

// Text values are read as they are, without a period, so the statement holds only the two times,
// the check and the metric.
errors::Result<std::vector<TextValue>> Client::GetTextData(const request::Context& ctx, std::string_view checkUUID,
                                                           std::string_view metric, ValueTime start, ValueTime end) {
  operation op(*this, ctx, "text",
               fmt::format("/read/{}/{}/{}/{}", unixSeconds(start), unixSeconds(end), checkUUID, metric));
  if (auto st = op.Start(); !st) return std::unexpected(st.error());
  auto got = op.Library().ReadTextValuesContext(op.CallContext(), checkUUID, metric, start, end);
  if (!got)
    return std::unexpected(
        op.Fail(got.error(), unparsable("invalid text query: ", op.Statement()), "unable to read text data"));
  op.Succeeded();
  return convertAll<TextValue>(*got, [](const tolvarkit::TextValue& v) { return TextValue{v.Time, v.Value}; });
}

errors::Result<DF4Response> Client::FetchData(const request::Context& ctx, std::int32_t accountID,
                                              const FetchQuery* query) {
  (void)accountID;  // the cluster follows the context's account
  // Must come before the operation is created, because its statement is made by dereferencing the
  // query.
  if (!query) return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid nil fetch request"));
  operation op(*this, ctx, "fetch", query->String());
  if (auto st = op.Start(); !st) return std::unexpected(st.error());
  // The library has its own query type, filled field by field. A field added to the gateway's
  // FetchQuery reaches the database only if it is copied here as well.
  tolvarkit::FetchQuery lib;
  lib.Start = query->Start;
  lib.Period = query->Period;
  lib.Count = query->Count;
  lib.Streams = query->Streams;
  lib.Reduce = query->Reduce;
  auto got = op.Library().FetchValuesContext(op.CallContext(), &lib);
  if (!got) {
    return std::unexpected(op.Fail(
        got.error(),
        [&](const tolvarkit::Error& err) -> std::optional<errors::Error> {
          // This phrase marks an answer from the database itself, whose status and body
          // fetchRefusal can take apart. Other failures have neither, so no rule claims them. The
          // operation is passed along so that a timeout can be counted on it.
          if (contains(err, "error returned from Lumbra")) return fetchRefusal(op, err, *query);
          return std::nullopt;
        },
        "unable to fetch data"));
  }
  op.Succeeded();
  // The result is moved from and must not be used after this.
  return DF4FromLibrary(std::move(*got));
}

errors::Result<FindTagsResult> Client::FindTags(const request::Context& ctx, std::int32_t accountID,
                                                std::string_view query, const FindTagsOptions* options) {
  operation op(*this, ctx, "find", std::string(query));
  if (auto st = op.Start(); !st) return std::unexpected(st.error());
  // The account is passed explicitly here, unlike in FetchData, and the options pointer goes on
  // unchecked.
  auto got = op.Library().FindTagsContext(op.CallContext(), accountID, query, options);
  if (!got) {
    return std::unexpected(op.Fail(
        got.error(),
        [](const tolvarkit::Error& err) -> std::optional<errors::Error> {
          // Three wordings for a query that can't be read, each with its own advice to the caller.
          // They differ in letter case too ("Cannot parse", "Unable to parse"), so each needs its
          // own test.
          if (contains(err, "parse error format")) return wrapLibrary(err, errors::ErrInvalidValue, "invalid query parameters");
          if (contains(err, "Cannot parse tag query"))
            return wrapLibrary(err, errors::ErrInvalidValue,
                               "invalid Lumbra tag query: make sure the query is a valid v3 syntax query");
          if (contains(err, "Unable to parse tag query"))
            return wrapLibrary(err, errors::ErrInvalidValue, "invalid Lumbra tag query: make sure the query is a valid syntax");
          return std::nullopt;
        },
        "unable to find tags"));
  }
  op.Succeeded();
  // An estimated count means the database gave up counting in time.
  if (got->Estimate) op.Count("lumbra_timeouts", "lumbra");
  return std::move(*got);
}

errors::Result<std::vector<std::string>> Client::GetCheckTags(const request::Context& ctx, std::string_view checkUUID) {
  operation op(*this, ctx, "get_check_tags", std::string(checkUUID));
  if (auto st = op.Start(); !st) return std::unexpected(st.error());
  auto got = op.Library().GetCheckTagsContext(op.CallContext(), checkUUID);
  // No rule function is given, so no wording of the database gets a code of its own here.
  if (!got) return std::unexpected(op.Fail(got.error(), nullptr, "unable to get check tags data"));
  // The library answers with a map keyed by check. A check without an entry is "not found", while
  // an entry with an empty tag list is a success with no tags.
  auto entry = got->find(std::string(checkUUID));
  if (entry == got->end()) return std::unexpected(errors::New(errors::ErrNotFound, "check tags data not found"));
  op.Succeeded();
  return std::move(entry->second);
}

// The tag list is handed on as given, an empty one included, and the library's number is returned
// unchanged.
errors::Result<std::int64_t> Client::UpdateCheckTags(const request::Context& ctx, std::string_view checkUUID,
                                                     const std::vector<std::string>& tags) {
  operation op(*this, ctx, "update_check_tags", std::string(checkUUID));
  if (auto st = op.Start(); !st) return std::unexpected(st.error());
  auto got = op.Library().UpdateCheckTagsContext(op.CallContext(), checkUUID, tags);
  if (!got) return std::unexpected(op.Fail(got.error(), nullptr, "unable to update check tags data"));
  op.Succeeded();
  return *got;
}

}  // namespace dravik::lumbra
