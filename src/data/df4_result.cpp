#include "data/df4_result.h"

#include <cstdint>
#include <map>

#include <nlohmann/json.hpp>

#include "lumbra/zelk.h"

namespace dravik::data {
namespace {

struct dataPoint {
  std::int64_t Period = 0;
  json::Value Values = json::Value::array();
};

// Times are computed with wrapping arithmetic: a head from the database must not make the
// arithmetic undefined.
std::int64_t timeAt(std::int64_t start, std::int64_t i, std::int64_t period) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(start) +
                                   static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(period));
}

}  // namespace

DF4Result DF4Result::From(const lumbra::DF4Response& response) {
  DF4Result out{response.Ver, response.Head, response.Meta, response.Data, response.Query};
  for (auto& column : out.Data) column.NullEmpty();
  return out;
}

errors::Result<json::Value> DF4Result::ToJSON() const {
  return lumbra::DF4ResponseToJSON(lumbra::DF4Response{Ver, Head, Meta, Data, {}});
}

json::Value DF4Result::APIFormat() const {
  const std::int64_t start = Head.Start;
  const std::int64_t period = Head.Period;
  const std::int64_t count = Head.Count;

  std::map<std::int64_t, dataPoint> points;
  for (std::int64_t i = 0; i < count; ++i) points.try_emplace(timeAt(start, i, period));
  auto pointAt = [&](std::size_t j) -> dataPoint* {
    if (static_cast<std::int64_t>(j) >= count) return nullptr;
    auto it = points.find(timeAt(start, static_cast<std::int64_t>(j), period));
    return it == points.end() ? nullptr : &it->second;
  };

  for (std::size_t c = 0; c < Data.size() && c < Meta.size(); ++c) {
    const std::string& kind = Meta[c].Kind;
    if (kind == "numeric") {
      const auto values = Data[c].Numeric();
      for (std::size_t j = 0; j < values.size(); ++j) {
        if (auto* p = pointAt(j)) p->Values.push_back(values[j] ? json::Value(*values[j]) : json::Value());
      }
    } else if (kind == "histogram") {
      const auto values = Data[c].Histogram();
      for (std::size_t j = 0; j < values.size(); ++j) {
        auto* p = pointAt(j);
        if (!p) continue;
        p->Period = period;
        if (!values[j]) {
          p->Values.push_back(nullptr);
          continue;
        }
        json::Value buckets = json::Value::object();
        for (const auto& [bucket, n] : *values[j]) buckets[bucket] = n;
        p->Values.push_back(std::move(buckets));
      }
    } else if (kind == "text") {
      const auto values = Data[c].Text();
      for (std::size_t j = 0; j < values.size(); ++j) {
        if (auto* p = pointAt(j)) p->Values.push_back(values[j] ? json::Value(*values[j]) : json::Value());
      }
    }
  }

  json::Value rows = json::Value::array();
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t t = timeAt(start, i, period);
    const dataPoint& p = points[t];
    if (p.Values.empty()) {
      rows.push_back(nullptr);
      continue;
    }
    json::Value row = json::Value::array();
    row.push_back(t);
    if (p.Period > 0) row.push_back(p.Period);
    row.push_back(p.Values);
    rows.push_back(std::move(row));
  }

  // Members in ascending key order, as the map form has them.
  json::Value out = json::Value::object();
  out["_data"] = std::move(rows);
  out["_end"] = timeAt(start, count, period);
  out["_period"] = period;
  out["_query"] = Query;
  out["_start"] = start;
  return out;
}

}  // namespace dravik::data
