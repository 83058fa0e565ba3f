/*
 * Turns a URL query string into a ZELKQuery and prepares both for the log. Reading depends on the
 * text alone: names are lowered, shared parameters are tried first, then the share key, and
 * unknown names are ignored. Completing then fills what is still 0 from the clock. A number left
 * blank therefore ends up with the same default as one not sent.
 */
#include "data/zelk.h"

#include <limits>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "data/query_number.h"
#include "toolkit/ascii_text.h"
#include "toolkit/sensitive_name.h"
#include "toolkit/url_query.h"

namespace dravik::data {
namespace {

// A find call still holding a dashboard's template variable ("$host", "${env}"): the dashboard
// did not expand it, and the database would only fail on it.
const RE2& templateVariablePattern() {
  // Static, so the pattern is compiled once. It matches find("cpu", "$host") but not a "$"
  // followed by a digit, as in "$1".
  static const RE2 pattern(R"(find(\:[a-z]+)?\(.*\$[a-zA-Z\{]+.*\))");
  return pattern;
}

// Reads the first value and ignores repeats; the list must not be empty. A blank value succeeds
// and leaves the field as it was.
errors::Status applyNumber(const std::vector<std::string>& values, std::int64_t& field, std::string_view name) {
  auto n = queryNumber(values.front(), name);
  if (!n) return std::unexpected(n.error());
  if (*n) field = **n;
  return {};
}

errors::Status apply(ZELKQuery& q, const std::string& name, const std::vector<std::string>& values) {
  if (values.empty()) return {};
  if (auto st = applyZELKParameter(q, name, values)) {
    // The pattern needs a "$": most queries hold none and skip the matcher.
    if (*st && (name == "q" || name == "query") && q.Query.find('$') != std::string::npos &&
        RE2::PartialMatch(q.Query, templateVariablePattern())) {
      return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid query containing $variables"));
    }
    return *st;
  }
  if (name == "share_id") q.ShareID = values.front();
  return {};
}

}  // namespace

std::optional<errors::Status> applyZELKParameter(ZELKParameters& q, std::string_view name,
                                                 const std::vector<std::string>& values) {
  if (values.empty()) return errors::Status{};
  const std::string& first = values.front();
  if (name == "q" || name == "query") {
    // Repeated values are joined by a space: "q=a&q=b" reads as "a b". The result replaces the
    // member, so a later name for the query overrides an earlier one.
    std::string joined = values.front();
    for (std::size_t i = 1; i < values.size(); ++i) joined += ' ' + values[i];
    q.Query = std::move(joined);
  } else if (name == "start" || name == "end" || name == "period" || name == "_timeout" || name == "min_prefill" ||
             name == "_debug") {
    // The last arm stands for "min_prefill". A name added to the condition above without its own
    // arm here would be written to MinPrefill.
    std::int64_t& field = name == "start"      ? q.Start
                          : name == "end"      ? q.End
                          : name == "period"   ? q.Period
                          : name == "_timeout" ? q.Timeout
                          : name == "_debug"   ? q.Debug
                                               : q.MinPrefill;
    return applyNumber(values, field, name);
  } else if (name == "explain") {
    // The two flags read opposite ways: Explain needs "1" or "true", while ignore_duration_limits
    // is on for anything but "0" or "false", an empty value included.
    q.Explain = first == "1" || toolkit::ToLowerASCII(first) == "true";
  } else if (name == "ignore_duration_limits") {
    q.IgnoreDurationLimits = !(first == "0" || toolkit::ToLowerASCII(first) == "false");
  } else {
    // None tells the caller the name is not a shared one, so it can try its own.
    return std::nullopt;
  }
  return errors::Status{};
}

void ZELKParameters::AddJSON(json::Value& out) const {
  out["query"] = Query;
  out["start"] = Start;
  out["end"] = End;
  out["period"] = Period;
  // Logged without the underscore the parameter carries: "_timeout" appears as "timeout" and
  // "_debug" as "debug".
  if (Timeout != 0) out["timeout"] = Timeout;
  if (MinPrefill != 0) out["min_prefill"] = MinPrefill;
  if (IgnoreDurationLimits) out["ignore_duration_limits"] = true;
  if (Debug != 0) out["debug"] = Debug;
  if (Explain) out["explain"] = true;
}

json::Value ZELKQuery::ToJSON() const {
  json::Value out = json::Value::object();
  AddJSON(out);
  // The placeholder still shows that a share key was sent.
  if (!ShareID.empty()) out["share_id"] = std::string(toolkit::RedactedValue);
  return out;
}

errors::Result<ZELKQuery> readZELKQuery(std::string_view rawQuery) {
  auto values = toolkit::ParseQuery(rawQuery);
  if (!values) {
    return std::unexpected(errors::WrapForeign(errors::Foreign{values.error().message, {}}, errors::ErrInvalidValue,
                                               "invalid query " + redactShareID(rawQuery)));
  }
  ZELKQuery q;
  // Names in byte order: of "Q", "q" and "query", the last in that order wins.
  for (const auto& [name, list] : *values) {
    if (auto st = apply(q, toolkit::ToLowerASCII(name), list); !st) return std::unexpected(st.error());
  }
  return q;
}

// The end is settled before the start, which is taken from it. A start later than the end is
// replaced as well, not refused.
void completeZELKQuery(ZELKQuery& q, std::chrono::system_clock::time_point now) {
  if (q.Period == 0) q.Period = 60;
  if (q.End == 0) {
    const std::int64_t seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count() - 300;
    // Rounds down to the minute, below zero too: 700 gives 660, and -10 gives -60, where a plain
    // remainder would round up to 0.
    q.End = seconds - ((seconds % 60) + 60) % 60;
  }
  // At the bottom of the range the minute before is held to it rather than wrapped.
  if (q.Start == 0 || q.Start > q.End)
    q.Start = q.End < std::numeric_limits<std::int64_t>::min() + 60 ? std::numeric_limits<std::int64_t>::min() : q.End - 60;
}

errors::Result<ZELKQuery> parseZELKQuery(std::string_view rawQuery, std::chrono::system_clock::time_point now) {
  auto q = readZELKQuery(rawQuery);
  if (q) completeZELKQuery(*q, now);
  return q;
}

// Splits the text by hand instead of parsing it, so it also serves strings that ParseQuery
// rejects. Other pairs are copied unchanged.
std::string redactShareID(std::string_view rawQuery) {
  std::string out;
  std::size_t from = 0;
  // The "<=" lets a trailing "&" yield its last, empty pair, so "a=1&" comes out whole.
  while (from <= rawQuery.size()) {
    std::size_t to = rawQuery.find('&', from);
    if (to == std::string_view::npos) to = rawQuery.size();
    std::string_view pair = rawQuery.substr(from, to - from);
    const auto eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    auto decoded = toolkit::QueryUnescape(name);
    if (from > 0) out += '&';
    // The name is compared decoded and lowered, so "Share%5Fid=x" is redacted too, while the
    // output keeps its original spelling.
    if (eq != std::string_view::npos && decoded && toolkit::ToLowerASCII(*decoded) == "share_id") {
      out += name;
      out += '=';
      out += toolkit::RedactedValue;
    } else {
      out += pair;
    }
    from = to + 1;
  }
  return out;
}

}  // namespace dravik::data
