// A dashboard metric query as the API shows it. Every key is written, absent values as null; the
// account never appears.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "custom_dashboard/db/metric_query.h"
#include "errors/errors.h"
#include "json/json.h"
#include "json/stream.h"

namespace dravik::custom_dashboard {

struct MetricQuery {
  std::string QueryUUID{};                        // "query_uuid", bare
  std::int32_t AccountID = 0;                     // never in JSON
  std::optional<std::int64_t> LastModified{};     // "_last_modified", Unix seconds
  std::optional<std::string> LastModifiedBy{};    // "_last_modified_by", "/user/<id>"
  std::optional<std::string> ZELK{};              // "zelk"
  std::optional<std::string> Query{};             // "query"
  std::optional<bool> Shared{};                   // "shared"
  std::optional<bool> Stream{};                   // "stream"
  std::optional<std::string> Title{};             // "title"
  std::optional<std::string> Transform{};         // "transform"
  std::optional<std::string> Units{};             // "units"

  json::Value ToJSON() const;
  // The text json::Write gives for ToJSON(), written without building the document.
  void WriteJSON(json::Stream& out) const;
  // Unknown keys are ignored; a key of the wrong kind fails with the decoder's text. The two
  // server-set keys are read but never stored.
  static std::expected<MetricQuery, std::string> FromJSON(const json::Value& value);
  // A query_uuid that is not empty must be a UUID.
  errors::Status Validate() const;
};

// The stored record: the UUID in canonical form; account, writer and time are the store's.
errors::Result<db::MetricQuery> metricQueryToDB(const MetricQuery& query);
MetricQuery metricQueryFromDB(db::MetricQuery stored);

}  // namespace dravik::custom_dashboard
