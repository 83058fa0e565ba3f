/*
 * Turns a raw URL query or a JSON body into a request record, and a request's search text into a
 * query tree. On the URL path parseMetricQuery folds names to lower case, hands each to
 * readParameter for checking and storing, and calls applyPaging last, since size, offset and limit
 * depend on one another. On the JSON path FromJSON copies the members over and leaves paging to
 * the caller. searchTree picks the grammar from the request's version, and anyGrammarTree runs it
 * up to twice to try both. Bad input comes back as an InvalidValue error, and nothing is kept
 * between calls.
 */
#include "metric/search_request.h"

#include <cmath>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "metric/detail/json_read.h"
#include "search/v2_parser.h"
#include "search/v3_parser.h"
#include "toolkit/ascii_text.h"
#include "toolkit/parse_number.h"
#include "toolkit/split.h"
#include "toolkit/url_query.h"

namespace dravik::metric {
namespace {

// Paging adds one after this bound is applied, so the tag search can be asked for up to 10001.
constexpr std::int64_t kMaxLimit = 10000;
constexpr std::int64_t kDefaultSize = 20;

// Keeps the reason apart from the caller's message: "abc" as a size gives the reason parsing
// "abc": invalid syntax.
errors::Error numberError(std::string_view message, std::string_view value, std::string_view why) {
  return errors::WrapForeign(errors::Foreign{fmt::format("parsing \"{}\": {}", value, why), {}},
                             errors::ErrInvalidValue, std::string(message));
}

// Zero passes, and for size and limit applyPaging then treats it like an absent value. Text that
// does not parse and a negative number such as -5 fail with different reasons under the same
// message.
errors::Result<std::int64_t> nonNegative(std::string_view value, std::string_view message) {
  auto n = toolkit::ParseDecimalInt64(value);
  if (!n) return std::unexpected(numberError(message, value, "invalid syntax"));
  if (*n < 0) return std::unexpected(numberError(message, value, "value below 0"));
  return *n;
}

// A decimal number (a fraction allowed) of whole seconds, rounded by the given function.
errors::Result<std::int64_t> seconds(std::string_view value, std::string_view message, double (*round)(double)) {
  auto n = toolkit::ParseFloat(value);
  // NaN compares false with both bounds below, so it has to be refused here, before the range
  // test.
  if (!n || !std::isfinite(*n)) return std::unexpected(numberError(message, value, "invalid syntax"));
  const double whole = round(*n);
  // The bounds lie just inside the int64 range of about 9.223e18; casting a double beyond that
  // range would be undefined behaviour.
  if (whole < -9.2e18 || whole > 9.2e18) return std::unexpected(numberError(message, value, "value out of range"));
  return static_cast<std::int64_t>(whole);
}

// Expects at least one value, as the front is read without a check; parseMetricQuery skips empty
// lists for that reason. Apart from search and order, the first value counts and later ones are
// dropped. A name not listed here is passed over without an error, so a stray parameter does not
// fail the request.
errors::Status readParameter(QueryRequest& req, const std::string& name, const std::vector<std::string>& values) {
  // Repeated parameters form one text: search=a&search=b gives "a b". This happens before the
  // trimming below, so outer blanks are kept.
  if (name == "search") {
    req.Search = toolkit::JoinAll(values, " ");
    return {};
  }
  if (name == "order") {
    req.Order = toolkit::JoinAll(values, ",");
    return {};
  }
  const std::string& first = values.front();
  const std::string value(toolkit::TrimSpace(first));
  // A blank value leaves the field as it was, so an empty activity keeps its preset 1 instead of
  // failing as a number.
  if (value.empty()) return {};
  auto number = [&](std::int64_t& field, std::string_view message) -> errors::Status {
    auto n = nonNegative(value, message);
    if (!n) return std::unexpected(std::move(n.error()));
    field = *n;
    return {};
  };
  // Two names fill the same field. The caller goes through names in sorted order, so
  // activity_start_secs comes first and a non-blank start overwrites it; the same holds for the
  // end.
  if (name == "start" || name == "activity_start_secs") {
    req.Start = value;
  } else if (name == "end" || name == "activity_end_secs") {
    req.End = value;
  } else if (name == "dir") {
    std::string dir = toolkit::ToLowerASCII(first);
    if (dir != "asc" && dir != "desc") {
      return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid query direction value"));
    }
    req.Dir = std::move(dir);
  } else if (name == "from") {
    return number(req.From, "invalid query from value");
  } else if (name == "size") {
    return number(req.Size, "invalid query size value");
  } else if (name == "limit") {
    return number(req.Limit, "invalid query limit value");
  } else if (name == "activity") {
    return number(req.Activity, "invalid query activity value");
  } else if (name == "latest") {
    return number(req.Latest, "invalid query latest value");
  } else if (name == "count_only") {
    return number(req.CountOnly, "invalid query count_only value");
  } else if (name == "format") {
    std::string format = toolkit::ToLowerASCII(first);
    if (format != "min" && format != "normal" && !format.empty()) {
      return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid query format value"));
    }
    req.Format = std::move(format);
  } else if (name == "active_start") {
    // The start drops its fraction and the end below rounds up, so for positive times the window
    // grows outward: 100.7 to 200.2 becomes 100 to 201.
    auto t = seconds(value, "invalid query active range start value", std::trunc);
    if (!t) return std::unexpected(std::move(t.error()));
    req.ActiveStart = *t;
  } else if (name == "active_end") {
    auto t = seconds(value, "invalid query active range end value", std::ceil);
    if (!t) return std::unexpected(std::move(t.error()));
    req.ActiveEnd = *t;
  }
  return {};
}

// Record appears only in the return type and cannot be deduced, so each caller names it.
template <class Record>
errors::Result<Record> decodeFailure(const std::string& failure) {
  return std::unexpected(errors::New(errors::ErrInvalidValue, "unable to decode request JSON: " + failure));
}

}  // namespace

// The limit is bounded first because it then caps the size. With nothing given the limit goes to
// 10000, then 20, then 21. With from 40 and size 20 it ends at 10001, since a later page is cut
// from a list that also holds the metrics before it. Call it once per request: on a later page
// with limit 50, a second call would turn 51 into 52.
void applyPaging(QueryRequest& req) {
  if (req.Limit < 1 || req.Limit > kMaxLimit) req.Limit = kMaxLimit;
  if (req.Size <= 0) req.Size = kDefaultSize;
  if (req.Size > req.Limit) req.Size = req.Limit;
  if (req.Size < req.Limit && req.From == 0) req.Limit = req.Size;
  ++req.Limit;
}

// With several bad parameters, the failure returned is the first in sorted name order, not in the
// order of the URL.
errors::Result<QueryRequest> parseMetricQuery(std::string_view rawQuery) {
  auto values = toolkit::ParseQuery(rawQuery);
  if (!values) return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid query " + std::string(rawQuery)));
  // Names match in any case; values of names that differ only in case are taken together.
  std::map<std::string, std::vector<std::string>> byName;
  for (const auto& [name, list] : *values) {
    // Size and size share one list, filled in the order the parsed query yields them;
    // readParameter then takes its front as the number.
    auto& into = byName[toolkit::ToLowerASCII(name)];
    into.insert(into.end(), list.begin(), list.end());
  }
  QueryRequest req;
  // Set before the parameters are read, so a missing activity means 1 while activity=0 is kept as
  // 0.
  req.Activity = 1;
  for (const auto& [name, list] : byName) {
    if (list.empty()) continue;
    if (auto st = readParameter(req, name, list); !st) return std::unexpected(std::move(st.error()));
  }
  applyPaging(req);
  return req;
}

// A request from parseMetricQuery has an empty Ver, since no URL name sets it, and so takes the
// version-3 branch; a JSON body can choose version 2. A failure in either grammar wraps the
// parser's own error.
errors::Result<search::QueryTree> searchTree(const QueryRequest& req) {
  if (req.Ver == "v2") {
    search::V2Parser parser(req.Search, "__name");
    auto tree = parser.Parse();
    if (!tree) {
      return std::unexpected(
          errors::Wrap(tree.error(), errors::ErrInvalidValue, "unable to parse v2 Lumbra query syntax tree"));
    }
    return tree;
  }
  search::V3Parser parser(req.Search);
  // Both settings must be in place before Parse runs, as they steer how tokens and bare terms are
  // read.
  parser.DecodeBase64(false);
  parser.Primary = "__name";
  auto tree = parser.Parse();
  if (!tree) {
    return std::unexpected(
        errors::Wrap(tree.error(), errors::ErrInvalidValue, "unable to parse v3 Lumbra query syntax tree"));
  }
  return tree;
}

// Text that both grammars accept gets the version-3 reading, because that one is tried first.
errors::Result<search::QueryTree> anyGrammarTree(std::string_view text) {
  QueryRequest req;
  req.Search = std::string(text);
  auto v3 = searchTree(req);
  if (v3) return v3;
  req.Ver = "v2";
  auto v2 = searchTree(req);
  if (v2) return v2;
  return v3;
}

// An activity of 0 set on purpose is left out too, so a reader cannot tell it from an unset one.
// GetMetrics logs requests in this form.
json::Value QueryRequest::ToJSON() const {
  json::Value out = json::Value::object();
  auto text = [&out](const char* key, const std::string& value) {
    if (!value.empty()) out[key] = value;
  };
  auto number = [&out](const char* key, std::int64_t value) {
    if (value != 0) out[key] = value;
  };
  text("search", Search);
  text("start", Start);
  text("end", End);
  number("size", Size);
  number("from", From);
  text("order", Order);
  text("dir", Dir);
  number("active_start", ActiveStart);
  number("active_end", ActiveEnd);
  text("ver", Ver);
  number("activity", Activity);
  number("latest", Latest);
  number("count_only", CountOnly);
  text("format", Format);
  number("limit", Limit);
  return out;
}

errors::Result<QueryRequest> QueryRequest::FromJSON(const json::Value& value) {
  if (!value.is_object()) return decodeFailure<QueryRequest>(detail::notAnObject(value, "metric search request"));
  // Activity begins at 0 here, not at the 1 of the URL path.
  QueryRequest r;
  std::string failure;
  // The chain stops at the first member that fails, so failure holds that member's text and later
  // members are not read. The half-filled record is then dropped.
  const bool ok = detail::readText(value, "search", r.Search, failure) &&
                  detail::readText(value, "start", r.Start, failure) &&
                  detail::readText(value, "end", r.End, failure) &&
                  detail::readInt64(value, "size", r.Size, failure) &&
                  detail::readInt64(value, "from", r.From, failure) &&
                  detail::readText(value, "order", r.Order, failure) &&
                  detail::readText(value, "dir", r.Dir, failure) &&
                  detail::readInt64(value, "active_start", r.ActiveStart, failure) &&
                  detail::readInt64(value, "active_end", r.ActiveEnd, failure) &&
                  detail::readText(value, "ver", r.Ver, failure) &&
                  detail::readInt64(value, "activity", r.Activity, failure) &&
                  detail::readInt64(value, "latest", r.Latest, failure) &&
                  detail::readInt64(value, "count_only", r.CountOnly, failure) &&
                  detail::readText(value, "format", r.Format, failure) &&
                  detail::readInt64(value, "limit", r.Limit, failure);
  if (!ok) return decodeFailure<QueryRequest>(failure);
  return r;
}

json::Value IDRequest::ToJSON() const {
  json::Value out = json::Value::object();
  if (!CheckUUID.empty()) out["check_uuid"] = CheckUUID;
  if (CheckID != 0) out["check_id"] = CheckID;
  if (!MetricName.empty()) out["metric_name"] = MetricName;
  if (ActiveStart != 0) out["active_start"] = ActiveStart;
  if (ActiveEnd != 0) out["active_end"] = ActiveEnd;
  if (Activity != 0) out["activity"] = Activity;
  if (Latest != 0) out["latest"] = Latest;
  if (CountOnly != 0) out["count_only"] = CountOnly;
  if (!Format.empty()) out["format"] = Format;
  if (Limit != 0) out["limit"] = Limit;
  return out;
}

errors::Result<IDRequest> IDRequest::FromJSON(const json::Value& value) {
  if (!value.is_object()) return decodeFailure<IDRequest>(detail::notAnObject(value, "metric id request"));
  IDRequest r;
  std::string failure;
  // The check id goes through the 32-bit reader to match its field, while the other numbers are
  // 64-bit. Here too the first failing member ends the chain.
  const bool ok = detail::readText(value, "check_uuid", r.CheckUUID, failure) &&
                  detail::readInt32(value, "check_id", r.CheckID, failure) &&
                  detail::readText(value, "metric_name", r.MetricName, failure) &&
                  detail::readInt64(value, "active_start", r.ActiveStart, failure) &&
                  detail::readInt64(value, "active_end", r.ActiveEnd, failure) &&
                  detail::readInt64(value, "activity", r.Activity, failure) &&
                  detail::readInt64(value, "latest", r.Latest, failure) &&
                  detail::readInt64(value, "count_only", r.CountOnly, failure) &&
                  detail::readText(value, "format", r.Format, failure) &&
                  detail::readInt64(value, "limit", r.Limit, failure);
  if (!ok) return decodeFailure<IDRequest>(failure);
  return r;
}

}  // namespace dravik::metric
