// The records the gateway's stream reads and fetches hand to their callers: element by element
// copies of the library's, so callers depend on the gateway alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tolvarkit/df4.h"
#include "tolvarkit/fetch.h"
#include "tolvarkit/tags.h"
#include "tolvarkit/values.h"

namespace dravik::lumbra {

using ValueTime = tolvarkit::ValueTime;

struct RollupValue {
  ValueTime Time{};
  std::optional<double> Value{};  // none: the database has none
  bool operator==(const RollupValue&) const = default;
};

struct RollupAllValue {
  ValueTime Time{};
  std::optional<tolvarkit::RollupAllData> Data{};
  bool operator==(const RollupAllValue&) const = default;
};

struct HistogramValue {
  ValueTime Time{};
  std::chrono::nanoseconds Period{0};
  std::map<std::string, std::int64_t> Data{};  // bucket to count
  bool operator==(const HistogramValue&) const = default;
};

struct TextValue {
  ValueTime Time{};
  std::optional<std::string> Value{};
  bool operator==(const TextValue&) const = default;
};

// A fetch as the caller builds it; the library takes it field for field.
struct FetchQuery {
  ValueTime Start{};                          // "start"
  std::chrono::nanoseconds Period{0};         // "period"
  std::int64_t Count = 0;                     // "count", number of periods
  std::vector<tolvarkit::FetchStream> Streams{};  // "streams"
  std::vector<tolvarkit::FetchReduce> Reduce{};   // "reduce"

  // The text form of spans and messages: the JSON object with "start" as an RFC 3339 time and
  // "period" in nanoseconds; a start outside the years 0 to 9999 gives the members' plain text.
  std::string String() const;
};

// The DF4 answer of ZELK queries and fetches. Query is the statement that ran; it is never
// written and is empty in an answer read from the result cache.
struct DF4Response {
  std::string Ver{};                         // "version", left out when empty
  tolvarkit::DF4Head Head{};                 // "head"
  std::vector<tolvarkit::DF4Meta> Meta{};    // "meta"
  std::vector<tolvarkit::DF4Data> Data{};    // "data"
  std::string Query{};
  bool operator==(const DF4Response&) const = default;
};

// The library's response, moved field for field.
DF4Response DF4FromLibrary(tolvarkit::DF4Response in);

using tolvarkit::CheckTags;
using tolvarkit::FindTagsOptions;
using tolvarkit::FindTagsResult;

}  // namespace dravik::lumbra
