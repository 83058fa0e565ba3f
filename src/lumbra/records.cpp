/*
 * Converts library responses into gateway records and renders a fetch as text for spans and
 * messages. For that text the streams and reductions go through the library's JSON writer and are
 * read back as values. They are worked out first because both text forms use them.
 */
#include "lumbra/records.h"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/json.h"
#include "toolkit/rfc3339.h"

namespace dravik::lumbra {

namespace {

// The streams and reductions in the library's own JSON form (null when there are none).
std::pair<json::Value, json::Value> libraryLists(const FetchQuery& q) {
  tolvarkit::FetchQuery lib;
  lib.Streams = q.Streams;
  lib.Reduce = q.Reduce;
  auto text = lib.MarshalJSON();
  // A failure here yields two nulls, not an error, so the text form can still show start, period
  // and count.
  if (!text) return {nullptr, nullptr};
  auto doc = json::Read(*text);
  if (!doc || !doc->is_object()) return {nullptr, nullptr};
  return {doc->value("streams", json::Value()), doc->value("reduce", json::Value())};
}

// Takes the year from the day rounded down, so times before the epoch fall in the right year: one
// second before it is 1969.
bool writableYear(ValueTime t) {
  const auto year = static_cast<int>(std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(t)).year());
  return year >= 0 && year <= 9999;
}

}  // namespace

DF4Response DF4FromLibrary(tolvarkit::DF4Response in) {
  return DF4Response{std::move(in.Ver), std::move(in.Head), std::move(in.Meta), std::move(in.Data),
                     std::move(in.Query)};
}

std::string FetchQuery::String() const {
  auto [streams, reduce] = libraryLists(*this);
  if (!writableYear(Start)) {
    return fmt::format("map[count:{} period:{} reduce:{} start:{} streams:{}]", Count, Period.count(),
                       json::Write(reduce), Start.time_since_epoch().count(), json::Write(streams));
  }
  json::Value out = json::Value::object();
  out["start"] = toolkit::FormatRFC3339Nano(Start);
  out["period"] = Period.count();
  out["count"] = Count;
  out["streams"] = std::move(streams);
  out["reduce"] = std::move(reduce);
  return json::Write(out);
}

}  // namespace dravik::lumbra
