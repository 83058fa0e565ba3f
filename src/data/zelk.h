// The ZELK request as the data service reads it from a URL query string.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"

namespace dravik::data {

// The parameters every ZELK request reads from its URL query string.
struct ZELKParameters {
  std::string Query{};               // "query"
  std::int64_t Start = 0;            // "start"
  std::int64_t End = 0;              // "end"
  std::int64_t Period = 0;           // "period"
  std::int64_t Timeout = 0;          // "timeout", left out when 0
  std::int64_t MinPrefill = 0;       // "min_prefill", left out when 0
  bool IgnoreDurationLimits = false; // "ignore_duration_limits", left out when false
  std::int64_t Debug = 0;            // "debug", left out when 0
  bool Explain = false;              // "explain", left out when false

  // The log form of these members, added to the object in this order.
  void AddJSON(json::Value& out) const;
};

// Reads one parameter, its name in lower case, into the members: none when no member has that
// name, else whether the value was good.
std::optional<errors::Status> applyZELKParameter(ZELKParameters& q, std::string_view name,
                                                 const std::vector<std::string>& values);

struct ZELKQuery : ZELKParameters {
  std::string ShareID{};             // "share_id", left out when empty

  // The log form: the share key is a credential and is written redacted.
  json::Value ToJSON() const;
};

// Reads the query string; the end defaults from now (minus 300 s, floored to the minute).
errors::Result<ZELKQuery> parseZELKQuery(std::string_view rawQuery, std::chrono::system_clock::time_point now);
// parseZELKQuery in its two steps: the text alone (one text always reads the same, so one reading
// may serve every step of a request) and the defaults that depend on the time.
errors::Result<ZELKQuery> readZELKQuery(std::string_view rawQuery);
void completeZELKQuery(ZELKQuery& q, std::chrono::system_clock::time_point now);

// The raw query string with the value of every "share_id" parameter redacted, for the log.
std::string redactShareID(std::string_view rawQuery);

}  // namespace dravik::data
