/*
 * Reads a URL query string into a Query and the NumericFormat of its answer, and writes queries
 * and points as JSON. parseDataQuery collects the members first and checks them afterwards in the
 * order type, start, end, period, so the first of these to break a rule is the one reported; a
 * number that cannot be read fails at once. It leaves the check and metric fields unset and passes
 * over names it does not know.
 */
#include "data/data_query.h"

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "data/query_number.h"
#include "toolkit/ascii_text.h"
#include "toolkit/split.h"
#include "toolkit/url_query.h"

namespace dravik::data {
namespace {

// 0, which an absent period leaves in the query, is not in the set, so a missing period and a
// wrong one meet the same refusal.
bool validPeriod(std::int64_t p) { return p == 60 || p == 300 || p == 1800 || p == 10800 || p == 86400; }

}  // namespace

json::Value Query::ToJSON() const {
  json::Value out = json::Value::object();
  if (CheckID != 0) out["check_id"] = CheckID;
  if (!CheckUUID.empty()) out["check_uuid"] = CheckUUID;
  out["metric_name"] = MetricName;
  out["type"] = Type;
  out["start"] = Start;
  out["end"] = End;
  out["period"] = Period;
  return out;
}

errors::Result<json::Value> pointsToJSON(const std::vector<ValuePtr>& points) {
  json::Value out = json::Value::array();
  for (const auto& p : points) {
    if (!p) {
      // A missing point still takes its place as null, so the points after it keep their index.
      out.push_back(nullptr);
      continue;
    }
    auto v = p->MarshalJSON();
    if (!v) return v;
    out.push_back(std::move(*v));
  }
  return out;
}

errors::Result<json::Value> Result::ToJSON() const {
  auto points = pointsToJSON(Data);
  if (!points) return points;
  json::Value out = json::Value::object();
  out["_cid"] = CID;
  out["data"] = std::move(*points);
  return out;
}

errors::Result<std::pair<Query, NumericFormat>> parseDataQuery(std::string_view rawQuery) {
  auto values = toolkit::ParseQuery(rawQuery);
  if (!values) {
    return std::unexpected(errors::WrapForeign(errors::Foreign{values.error().message, {}}, errors::ErrInvalidValue,
                                               "invalid query " + std::string(rawQuery)));
  }
  Query q;
  NumericFormat format{"legacy", {}};
  // Optional, so that the checks below can tell an absent start or end from one of 0.
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  // Names in byte order: of two spellings of one name, the later in that order wins.
  for (const auto& [rawName, list] : *values) {
    if (list.empty()) continue;
    const std::string name = toolkit::ToLowerASCII(rawName);
    if (name == "start" || name == "end" || name == "period") {
      auto n = queryNumber(list.front(), name);
      if (!n) return std::unexpected(n.error());
      // Without a number here, the value from an earlier spelling of the name stands.
      if (!*n) continue;
      if (name == "start") start = **n;
      else if (name == "end") end = **n;
      else q.Period = **n;
    } else if (name == "type") {
      // A repeated type is joined, not picked from: type=text&type=numeric gives "text numeric",
      // which the check below refuses.
      q.Type = toolkit::JoinAll(list, " ");
    } else if (name == "format") {
      format.Format = toolkit::JoinAll(list, " ");
    } else if (name == "format_fields") {
      const std::string all = toolkit::JoinAll(list, ",");
      // A second spelling of the name replaces the fields of the first, while repeats of one
      // spelling add up: "a,b" and "c" give a, b, c.
      format.Fields.clear();
      for (auto piece : toolkit::SplitAll(all, ',')) format.Fields.emplace_back(piece);
    }
  }
  q.Start = start.value_or(0);
  q.End = end.value_or(0);

  const auto invalid = [](std::string_view field, std::string_view value) {
    return std::unexpected(errors::Validation("data query", field, value));
  };
  if (toolkit::TrimSpace(q.Type).empty())
    return invalid("type", "type is a required parameter and must be set to: numeric, text, or histogram");
  if (q.Type != "text" && q.Type != "numeric" && q.Type != "histogram") return invalid("type", q.Type);
  if (!start) return invalid("start", "start is a required parameter and must be set to a valid epoch timestamp");
  if (!end) return invalid("end", "end is a required parameter and must be set to a valid epoch timestamp");
  if (q.Type != "text" && !validPeriod(q.Period)) {
    return invalid("period",
                   "period is a required parameter for numeric and historam requests and must be set to: 60, 300, "
                   "1800, 10800, or 86400");
  }
  // An unknown format of a numeric query becomes "tuple", but leaving the format out keeps
  // "legacy". Case counts: "Object" gives "tuple".
  if (q.Type == "numeric" && format.Format != "legacy" && format.Format != "tuple" && format.Format != "object")
    format.Format = "tuple";
  return std::pair{std::move(q), std::move(format)};
}

}  // namespace dravik::data
