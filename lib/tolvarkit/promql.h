// PromQL-style queries: the query records as they come from an API request, the result in the
// PromQL interface's JSON shape, and its error value.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tolvarkit/error.h"

namespace tolvarkit {

struct PromQLInstantQuery {
  std::string Query;
  std::string Time;
  std::string Timeout;
  std::string AccountID;
};

struct PromQLRangeQuery {
  std::string Query;
  std::string Start;
  std::string End;
  std::string Step;
  std::string Timeout;
  std::string AccountID;
};

struct PromQLSeriesQuery {
  std::vector<std::string> Match;
  std::string Start;
  std::string End;
  std::string AccountID;
};

struct PromQLLabelQuery {
  std::vector<std::string> Match;
  std::string Start;
  std::string End;
  std::string AccountID;
};

struct PromQLMetadataQuery {
  std::string Limit;
  std::string Metric;
  std::string AccountID;
};

struct PromQLResponse {
  std::string Status;
  std::shared_ptr<const nlohmann::ordered_json> Data;  // null: no data
  std::string ErrorType;
  std::string Error;
  std::vector<std::string> Warnings;
};

struct PromQLError {
  std::string Status;
  std::shared_ptr<const nlohmann::ordered_json> Data;
  std::string ErrorType;
  std::string Err;
  std::vector<std::string> Warnings;

  // The JSON form without escaping "<", ">" and "&", and a line feed.
  std::string String() const;
};

// The JSON forms, every member left out when empty.
nlohmann::ordered_json PromQLResponseToJSON(const PromQLResponse& response);
nlohmann::ordered_json PromQLInstantQueryToJSON(const PromQLInstantQuery& query);
nlohmann::ordered_json PromQLRangeQueryToJSON(const PromQLRangeQuery& query);
nlohmann::ordered_json PromQLSeriesQueryToJSON(const PromQLSeriesQuery& query);
nlohmann::ordered_json PromQLLabelQueryToJSON(const PromQLLabelQuery& query);
nlohmann::ordered_json PromQLMetadataQueryToJSON(const PromQLMetadataQuery& query);
// Reads the first JSON value of the text as a response.
Result<PromQLResponse> decodePromQLResponse(std::string_view json);

// A PromQL series selector as a tag query; accepts every text.
std::string ConvertSeriesSelector(std::string_view selector);

// What a PromQL operation gives: the response, the error, or both (a failed query's response
// beside its PromQLError, which Err holds).
struct PromQLResult {
  std::optional<PromQLResponse> Response;
  std::optional<tolvarkit::Error> Err;
  bool ok() const { return !Err; }
};

}  // namespace tolvarkit
