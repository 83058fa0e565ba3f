// A read of one metric's stored data: the request as read from the URL query string, and the
// points it answers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/points.h"
#include "errors/errors.h"
#include "json/json.h"

namespace dravik::data {

struct Query {
  std::int32_t CheckID = 0;  // "check_id", left out when 0
  std::string CheckUUID{};   // "check_uuid", left out when empty
  std::string MetricName{};  // "metric_name"
  std::string Type{};        // "type": "numeric", "histogram" or "text"
  std::int64_t Start = 0;    // "start"
  std::int64_t End = 0;      // "end"
  std::int64_t Period = 0;   // "period"

  json::Value ToJSON() const;
};

struct Result {
  std::string CID{};             // "_cid": check id, "_" and metric name
  std::vector<ValuePtr> Data{};  // "data"

  errors::Result<json::Value> ToJSON() const;
};

// The points written into a list; a point that cannot be written fails the list.
errors::Result<json::Value> pointsToJSON(const std::vector<ValuePtr>& points);

errors::Result<std::pair<Query, NumericFormat>> parseDataQuery(std::string_view rawQuery);

}  // namespace dravik::data
