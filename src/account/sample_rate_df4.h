// The account service's view of the time-series gateway: the one operation it calls (a ZELK query
// in the DF4 result form), and the DF4 result it answers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errors/errors.h"
#include "json/json.h"
#include "lumbra/zelk.h"
#include "request/context.h"

namespace dravik::account {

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

// The answer of a DF4 query.
struct DF4Result {
  std::string Ver{};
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

// The gateway as the account service sees it.
class Lumbra {
 public:
  virtual ~Lumbra() = default;
  // The answer's response may still be in the hands of the gateway's cache writer: callers only
  // read it.
  virtual lumbra::ZELKAnswer GetZELKQuery(const request::Context& ctx, const lumbra::ZELKQuery* query) = 0;
};

}  // namespace dravik::account
