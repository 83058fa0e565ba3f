// DF4 fetches: the request read from a POST body, and the graph series a result is drawn as.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/points.h"
#include "errors/errors.h"
#include "json/json.h"

namespace dravik::data {

struct FetchStream {
  std::string UUID{};                          // "uuid"
  std::string Name{};                          // "name"
  std::string Kind{};                          // "kind"
  std::string Label{};                         // "label", left out when empty
  std::string Transform{};                     // "transform"
  std::vector<std::string> TransformParams{};  // "transform_params", left out when empty
};

struct FetchReduce {
  std::string Label{};                      // "label"
  std::string Method{};                     // "method"
  std::vector<std::string> MethodParams{};  // "method_params", left out when empty
};

struct FetchQuery {
  PointTime Start{};                    // "start", seconds with up to three decimals
  std::chrono::nanoseconds Period{0};   // "period", seconds
  std::int64_t Count = 0;               // "count"
  std::vector<FetchStream> Streams{};   // "streams"
  std::vector<FetchReduce> Reduce{};    // "reduce"
  std::string Format{};                 // "format", left out when empty
  std::string ShareID{};                // "share_id", left out when empty; never handed on

  // The log form; the share key is a credential and is written redacted.
  errors::Result<json::Value> MarshalJSON() const;
  // Reads and checks the members of one JSON value; raw is its text, for the messages.
  errors::Status UnmarshalJSON(const json::Value& value, std::string_view raw);
  std::string Timestamp() const { return formatTimestamp(Start); }
};

// The first JSON value of the body; a format is lower-cased and trimmed.
errors::Result<FetchQuery> ParseFetchQuery(std::string_view body);

// The text with the value of every "share_id" member redacted, for messages that reach the log.
std::string redactShareMember(std::string_view text);

// One column of a fetch result drawn as a graph series.
struct GraphResult {
  std::string UUID{};                           // "uuid"
  std::string Name{};                           // "name"
  std::string Kind{};                           // "kind"
  std::string Label{};                          // "label", left out when empty
  std::vector<std::string> Tags{};              // "tags", left out when empty
  std::string Transform{};                      // "transform", left out when empty
  std::vector<std::string> TransformParams{};   // "transform_params", left out when empty
  std::optional<std::vector<ValuePtr>> Data{};  // "data", null when the column has no values

  errors::Result<json::Value> ToJSON() const;
};

// The series list, null when there is none.
errors::Result<json::Value> GraphResultsToJSON(const std::optional<std::vector<GraphResult>>& series);

}  // namespace dravik::data
