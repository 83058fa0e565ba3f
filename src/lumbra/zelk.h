// ZELK queries through the gateway: the request record, the answer, and the outcome the result
// cache keeps.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"
#include "lumbra/records.h"

namespace tolvarkit {
struct ZELKQuery;
}

namespace dravik::lumbra {

struct ZELKQuery {
  bool Explain = false;               // "explain", always written
  bool IgnoreDurationLimits = false;  // "ignore_duration_limits"
  std::uint8_t Debug = 0;             // "_debug"
  std::int64_t Period = 0;            // "period", seconds
  std::int64_t ID = 0;                // "_id"
  std::int64_t AccountID = 0;         // "account_id", written as decimal text
  std::int64_t Start = 0;             // "start_time", seconds since the epoch
  std::int64_t Timeout = 0;           // "_timeout"
  std::int64_t MinPrefill = 0;        // "min_prefill"
  std::int64_t End = 0;               // "end_time"
  std::string Format{};               // "format"; keys the cache, the library always asks for DF4
  std::string Query{};                // "q"
  std::string PrepareResults{};       // "prepare_results"
  std::string Method{};               // "method"
  std::vector<std::string> Expansion{};  // "expansion"

  // Every member but "explain" left out when zero or empty.
  json::Value ToJSON() const;
  tolvarkit::ZELKQuery Library() const;
};

// The query's result-cache key.
std::string ZELKResultKey(const ZELKQuery& q);

// What GetZELKQuery gives: the response (none on failure), whether it was read from the result
// cache (a cached failure too), and the failure.
struct ZELKAnswer {
  std::shared_ptr<const DF4Response> Response{};
  bool Cached = false;
  std::optional<errors::Error> Err{};
};

// The stored outcome of one query, or the marker of a query being run.
struct ZELKCacheResult {
  std::shared_ptr<const DF4Response> Response{};  // "response", left out when absent
  std::optional<errors::Error> Error{};           // "error", left out when absent
  bool Running = false;                           // "running", always written

  // The JSON text, HTML-sensitive characters escaped, and a line feed.
  errors::Result<std::string> Encode() const;
  // The first JSON value of the text.
  static errors::Result<ZELKCacheResult> Decode(std::string_view text);
};

// The JSON form of a DF4 response ("version" left out when empty, no query).
errors::Result<json::Value> DF4ResponseToJSON(const DF4Response& response);
errors::Result<DF4Response> DF4ResponseFromJSON(const json::Value& value);

// An own error record read back from its JSON form.
errors::Result<errors::Error> ErrorFromJSON(const json::Value& value);

}  // namespace dravik::lumbra
