// PromQL-style queries through the gateway: the request records, the answer, its rebuilt data,
// and the outcome the result cache keeps.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"
#include "lumbra/promql_error.h"

namespace tolvarkit {
struct PromQLInstantQuery;
struct PromQLRangeQuery;
struct PromQLSeriesQuery;
struct PromQLLabelQuery;
struct PromQLMetadataQuery;
}  // namespace tolvarkit

namespace dravik::lumbra {

// The request records: every field a text the caller passes on, every JSON member left out when
// empty. The account id is the caller's, in decimal.
struct PromQLInstantQuery {
  std::string Query{}, Time{}, Timeout{}, AccountID{};  // "query", "time", "timeout", "account_id"
  json::Value ToJSON() const;
  tolvarkit::PromQLInstantQuery Library() const;
};
// The instant query's result-cache key.
std::string PromQLInstantResultKey(const PromQLInstantQuery& q);
struct PromQLRangeQuery {
  std::string Query{}, Start{}, End{}, Step{}, Timeout{}, AccountID{};
  json::Value ToJSON() const;
  tolvarkit::PromQLRangeQuery Library() const;
};
struct PromQLSeriesQuery {
  std::vector<std::string> Match{};  // "match[]"
  std::string Start{}, End{}, AccountID{};
  json::Value ToJSON() const;
  tolvarkit::PromQLSeriesQuery Library() const;
};
// Both label operations take it.
struct PromQLLabelQuery {
  std::vector<std::string> Match{};  // "match[]"
  std::string Start{}, End{}, AccountID{};
  json::Value ToJSON() const;
  tolvarkit::PromQLLabelQuery Library() const;
};
struct PromQLMetadataQuery {
  std::string Limit{}, Metric{}, AccountID{};
  json::Value ToJSON() const;
  tolvarkit::PromQLMetadataQuery Library() const;
};

struct PromQLResponse {
  std::string Status{};                 // "status"
  std::shared_ptr<const json::Value> Data{};  // "data", any JSON value; none: absent
  std::string ErrorType{};              // "errorType"
  std::string Error{};                  // "error"
  std::vector<std::string> Warnings{};  // "warnings"

  json::Value ToJSON() const;  // every member left out when empty
  // The compact text of ToJSON, written straight from the record: an answer goes out without a
  // copy of its data.
  void AppendJSON(std::string& out, bool escapeHTML) const;
};

// The data of instant and range answers, rebuilt from the database's object.
struct PromQLQueryData {
  std::string ResultType{};  // "resultType", always written
  std::shared_ptr<const json::Value> Result{};  // "result", always written (null when none)
  json::Value ToJSON() const;
};

// A validation failure is the shared error record, every other failure a PromQLError.
using PromQLFailure = std::variant<errors::Error, PromQLError>;

// What each PromQL operation gives: the response (none on most failures; a failed query may
// bring its answer beside its error), whether it was read from the result cache, the failure.
struct PromQLAnswer {
  std::shared_ptr<const PromQLResponse> Response{};
  bool Cached = false;
  std::optional<PromQLFailure> Err{};
};

struct PromQLCacheResult {
  std::shared_ptr<const PromQLResponse> Response{};  // "response", left out when absent
  std::optional<PromQLError> Error{};                // "error", left out when absent
  bool Running = false;                              // "running", always written

  errors::Result<std::string> Encode() const;
  static errors::Result<PromQLCacheResult> Decode(std::string_view text);
};

}  // namespace dravik::lumbra
