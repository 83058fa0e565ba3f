// The account service's view of the time-series gateway: the one operation it calls (a ZELK query
// in the DF4 result form), the record it hands over, and the DF4 forms it receives and answers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errors/errors.h"
#include "json/json.h"
#include "request/context.h"

namespace dravik::account {

// The gateway's query record, as the sample rate fills it.
struct LumbraZELKQuery {
  std::int64_t AccountID = 0;          // "account_id"
  std::string Query{};                 // "q"
  std::int64_t Start = 0;              // "start_time"
  std::int64_t End = 0;                // "end_time"
  std::int64_t Period = 0;             // "period"
  std::int64_t Timeout = 0;            // "_timeout"
  std::int64_t MinPrefill = 0;         // "min_prefill"
  std::uint8_t Debug = 0;              // "_debug"
  bool Explain = false;                // "explain"
  bool IgnoreDurationLimits = false;   // "ignore_duration_limits"
  std::string Format{};                // "format"

  json::Value ToJSON() const;
};

struct DF4Head {
  std::int64_t Count = 0;            // "count"
  std::int64_t Start = 0;            // "start"
  std::int64_t Period = 0;           // "period"
  std::vector<std::string> Error{};    // "error", left out when empty
  std::vector<std::string> Warning{};  // "warning", left out when empty
  std::string Explain{};             // "explain" as raw JSON, left out when empty
};

struct DF4Meta {
  std::string Kind{};               // "kind"
  std::string Label{};              // "label"
  std::vector<std::string> Tags{};  // "tags", left out when empty
};

// One row of values per series; a value is a number, null, or a list (a histogram's bins).
using DF4Rows = std::vector<std::vector<json::Value>>;

// What the gateway answers. The gateway may still be encoding this very object into its result
// cache when the caller receives it, so callers only read it.
struct DF4Response {
  std::int64_t Ver = 0;      // "version"
  DF4Head Head{};            // "head"
  std::vector<DF4Meta> Meta{};  // "meta"
  DF4Rows Data{};            // "data"
  std::string Query{};       // the query that ran, not written

  DF4Response();
  ~DF4Response();
  DF4Response(const DF4Response&);
  DF4Response(DF4Response&&) noexcept;
  DF4Response& operator=(const DF4Response&);
  DF4Response& operator=(DF4Response&&) noexcept;
};

// The answer of a DF4 query.
struct DF4Result {
  std::int64_t Ver = 0;
  DF4Head Head{};
  std::vector<DF4Meta> Meta{};
  DF4Rows Data{};
  std::string Query{};

  DF4Result();
  ~DF4Result();
  DF4Result(const DF4Result&);
  DF4Result(DF4Result&&) noexcept;
  DF4Result& operator=(const DF4Result&);
  DF4Result& operator=(DF4Result&&) noexcept;

  // {"version", "head", "meta", "data"}.
  json::Value ToJSON() const;
  // The DF1 form: "_query", "_start", "_end" (start plus count times period), "_period", and
  // "_data" with one entry per series: its label, kind, tags and its [time, value] pairs.
  json::Value APIFormat() const;
};

struct ZELKAnswer {
  std::shared_ptr<const DF4Response> Response{};  // none: the database answered nothing
  bool Cached = false;
};

// The gateway as the account service sees it.
class Lumbra {
 public:
  virtual ~Lumbra() = default;
  virtual errors::Result<ZELKAnswer> GetZELKQuery(const request::Context& ctx, const LumbraZELKQuery& query) = 0;
};

}  // namespace dravik::account
