// A DF4 answer as the data service hands it to the routes, with its DF4 and DF1 JSON forms.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"
#include "lumbra/records.h"

namespace dravik::data {

struct FetchQuery;
struct GraphResult;

struct DF4Result {
  std::string Ver{};                       // "version", left out when empty
  tolvarkit::DF4Head Head{};               // "head"
  std::vector<tolvarkit::DF4Meta> Meta{};  // "meta"
  std::vector<tolvarkit::DF4Data> Data{};  // "data"
  std::string Query{};                     // never written

  // The response copied, every empty list among the values turned into null.
  static DF4Result From(const lumbra::DF4Response& response);

  // The DF4 form; fails only where the head cannot be written.
  errors::Result<json::Value> ToJSON() const;
  // The DF1 map: one row per interval, holding the values of the numeric, histogram and text
  // columns in column order.
  json::Value APIFormat() const;
  // The DF1 map's text as the writer gives APIFormat's document (compact form), written straight
  // from the columns.
  void AppendAPIFormat(std::string& out, bool escapeHTML = true) const;
  // One graph series per column, named after the request's stream of the column's label; none
  // when there are no columns or no meta entries.
  errors::Result<std::optional<std::vector<GraphResult>>> GraphResults(const FetchQuery& request) const;
};

}  // namespace dravik::data
