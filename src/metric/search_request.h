// What a metric search and a metric lookup are asked with: the search request read from a URL
// query (with its paging rule) or taken from a JSON body as given, the lookup of one metric by
// check and name, and the step that turns the search text into the tag query's tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "json/json.h"
#include "search/query_tree.h"

namespace dravik::metric {

// As JSON every key is left out when empty or zero.
struct QueryRequest {
  std::string Search{};         // "search"
  std::string Start{};          // "start": activity range start, sent as text
  std::string End{};            // "end"
  std::int64_t Size = 0;        // "size"
  std::int64_t From = 0;        // "from"
  std::string Order{};          // "order": comma-separated sort names
  std::string Dir{};            // "dir"
  std::int64_t ActiveStart = 0;  // "active_start": window of the _active flag, Unix seconds
  std::int64_t ActiveEnd = 0;    // "active_end"
  std::string Ver{};            // "ver": exactly "v2" selects the version-2 grammar
  std::int64_t Activity = 0;    // "activity"
  std::int64_t Latest = 0;      // "latest"
  std::int64_t CountOnly = 0;   // "count_only"
  std::string Format{};         // "format": "min" for the short record
  std::int64_t Limit = 0;       // "limit": most metrics asked of the tag search, 0 sends none

  json::Value ToJSON() const;
  // The body as given: no paging rule, no lower-casing. A member of the wrong kind fails with the
  // reader's text.
  static errors::Result<QueryRequest> FromJSON(const json::Value& value);
};

// The lookup of one metric; as JSON every key is left out when empty or zero.
struct IDRequest {
  std::string CheckUUID{};       // "check_uuid"
  std::int32_t CheckID = 0;      // "check_id", used when no UUID is given
  std::string MetricName{};      // "metric_name", possibly with stream tags
  std::int64_t ActiveStart = 0;  // "active_start"
  std::int64_t ActiveEnd = 0;    // "active_end"
  std::int64_t Activity = 0;     // "activity"
  std::int64_t Latest = 0;       // "latest"
  std::int64_t CountOnly = 0;    // "count_only"
  std::string Format{};          // "format"
  std::int64_t Limit = 0;        // "limit"

  json::Value ToJSON() const;
  static errors::Result<IDRequest> FromJSON(const json::Value& value);
};

// Reads the URL query of the GET routes (names in any case) and applies the paging rule. Every
// failure is "InvalidValue".
errors::Result<QueryRequest> parseMetricQuery(std::string_view rawQuery);

// Size, from and limit as the tag search is asked for them: the limit 1..10000 (else 10000), the
// size 20 when not positive and at most the limit, the limit cut to the size on a first page, and
// one more metric than the page holds.
void applyPaging(QueryRequest& req);

// The search text as a tree in the request's grammar ("v2" exactly: version 2, else version 3 with
// b-quoted tokens kept encoded), bare terms matching "__name".
errors::Result<search::QueryTree> searchTree(const QueryRequest& req);
// The text in the version-3 grammar (encoded tokens kept), else in the version-2 grammar; when
// both refuse it, the version-3 failure. The search and query views read searches so.
errors::Result<search::QueryTree> anyGrammarTree(std::string_view text);

}  // namespace dravik::metric
