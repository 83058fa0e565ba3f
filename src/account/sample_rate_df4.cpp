/*
 * Renders a DF4 result as JSON in two shapes. ToJSON keeps the columnar layout, with head,
 * metadata and value rows side by side, while APIFormat folds each row and its metadata into one
 * series of timed points. Both take the metadata fields from the same helper, so a field added
 * there appears in both.
 */
#include "account/sample_rate_df4.h"

#include <nlohmann/json.hpp>

namespace dravik::account {
namespace {

json::Value headJSON(const DF4Head& head) {
  json::Value out = json::Value::object();
  out["count"] = head.Count;
  out["start"] = head.Start;
  out["period"] = head.Period;
  if (!head.Error.empty()) out["error"] = head.Error;
  if (!head.Warning.empty()) out["warning"] = head.Warning;
  if (!head.Explain.empty()) {
    // Explain holds raw JSON text and is embedded as a structure; text that does not parse goes
    // out as a plain string, so it is not lost.
    auto explain = json::Read(head.Explain);
    out["explain"] = explain ? *explain : json::Value(head.Explain);
  }
  return out;
}

json::Value metaJSON(const DF4Meta& meta) {
  json::Value out = json::Value::object();
  out["kind"] = meta.Kind;
  out["label"] = meta.Label;
  if (!meta.Tags.empty()) out["tags"] = meta.Tags;
  return out;
}

json::Value rowJSON(const std::vector<json::Value>& row) {
  json::Value out = json::Value::array();
  for (const auto& v : row) out.push_back(v);
  return out;
}

}  // namespace

// Defaulted here, where nlohmann/json.hpp is included, because copying or destroying the rows in
// Data needs the complete JSON type.
DF4Result::DF4Result() = default;
DF4Result::~DF4Result() = default;
DF4Result::DF4Result(const DF4Result&) = default;
DF4Result::DF4Result(DF4Result&&) noexcept = default;
DF4Result& DF4Result::operator=(const DF4Result&) = default;
DF4Result& DF4Result::operator=(DF4Result&&) noexcept = default;

json::Value DF4Result::ToJSON() const {
  json::Value out = json::Value::object();
  out["version"] = Ver;
  out["head"] = headJSON(Head);
  json::Value meta = json::Value::array();
  for (const auto& m : Meta) meta.push_back(metaJSON(m));
  out["meta"] = std::move(meta);
  json::Value data = json::Value::array();
  for (const auto& row : Data) data.push_back(rowJSON(row));
  out["data"] = std::move(data);
  return out;
}

json::Value DF4Result::APIFormat() const {
  json::Value out = json::Value::object();
  out["_query"] = Query;
  out["_start"] = Head.Start;
  // The end is exclusive: with start 1000, count 3 and period 60 it is 1180, one period after the
  // last point at 1120.
  out["_end"] = Head.Start + Head.Count * Head.Period;
  out["_period"] = Head.Period;
  json::Value series = json::Value::array();
  for (std::size_t i = 0; i < Data.size(); ++i) {
    // Rows and metadata pair up by index. A row beyond the metadata still goes out, with "data"
    // alone; metadata beyond the rows is dropped.
    json::Value one = i < Meta.size() ? metaJSON(Meta[i]) : json::Value::object();
    json::Value points = json::Value::array();
    for (std::size_t j = 0; j < Data[i].size(); ++j) {
      // The time comes from the position in the row, so a null value must keep its place: index 2
      // in the example above is 1120.
      points.push_back(json::Value::array({Head.Start + static_cast<std::int64_t>(j) * Head.Period, Data[i][j]}));
    }
    one["data"] = std::move(points);
    series.push_back(std::move(one));
  }
  out["_data"] = std::move(series);
  return out;
}

}  // namespace dravik::account
