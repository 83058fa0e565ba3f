/*
 * Checks, compares and writes out metrics, and builds them from database rows. A row's flags
 * become the type and status words that Validate accepts, but a row without a type yields an empty
 * one, which Validate refuses. The two JSON writers give the same members and must be changed
 * together.
 */
#include "check/metric.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace dravik::check {

errors::Status Metric::Validate() const {
  if (Type != "zelk" && Type != "text" && Type != "numeric" && Type != "composite" && Type != "histogram") {
    return std::unexpected(errors::Validation("metric", "type", Type));
  }
  if (Status != "active" && Status != "available") return std::unexpected(errors::Validation("metric", "status", Status));
  return {};
}

bool Metric::Equals(const Metric& other) const {
  // Tags and Result take no part, so metrics that differ only there are equal.
  return CheckUUID == other.CheckUUID && Name == other.Name && Type == other.Type && Status == other.Status &&
         Units == other.Units;
}

json::Value Metric::ToJSON() const {
  json::Value out = json::Value::object();
  out["name"] = Name;
  out["type"] = Type;
  out["status"] = Status;
  // Units appear as null when unset, while unset tags and result are left out.
  out["units"] = Units ? json::Value(*Units) : json::Value(nullptr);
  if (Tags) out["tags"] = *Tags;
  if (Result) out["result"] = *Result;
  return out;
}

void Metric::WriteJSON(json::Stream& out) const {
  out.BeginObject();
  out.Key("name").Text(Name);
  out.Key("type").Text(Type);
  out.Key("status").Text(Status);
  out.Key("units").Optional(Units);
  if (Tags) out.Key("tags").Texts(*Tags);
  if (Result) out.Key("result").Text(*Result);
  out.EndObject();
}

Metric metricFromDB(db::CheckMetric row) {
  // Tags start as an empty list, not unset, so the JSON shows an empty array.
  Metric m{.CheckUUID = std::move(row.CheckUUID), .Name = std::move(row.MetricName), .Tags = std::vector<std::string>{}};
  // Tested first, so an active histogram on a composite check is a "histogram".
  if (row.Histogram == "active") {
    m.Type = "histogram";
  } else if (row.CheckModule == "composite") {
    m.Type = "composite";
  } else {
    m.Type = row.Type.value_or("");
  }
  m.Status = row.Active ? "active" : "available";
  m.Units = std::move(row.Units);
  return m;
}

std::string_view getMetricTypeFromCode(std::string_view code) {
  // Codes are one character and case matters: "n" is numeric, "N" is unknown.
  if (code.size() != 1) return "unknown";
  switch (code[0]) {
    case 'i':
    case 'I':
    case 'l':
    case 'L':
    case 'n':
      return "numeric";
    case 's':
      return "text";
    case 'h':
    case 'H':
      return "histogram";
    default:
      return "unknown";
  }
}

}  // namespace dravik::check
