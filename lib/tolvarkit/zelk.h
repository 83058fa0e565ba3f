// ZELK queries: the request record posted to the database's ZELK endpoint, and the error record
// with which the database refuses a query.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tolvarkit/error.h"

namespace tolvarkit {

struct ZELKQuery {
  bool Explain = false;
  bool IgnoreDurationLimits = false;
  std::uint8_t Debug = 0;
  std::int64_t Period = 0;
  std::int64_t ID = 0;
  std::int64_t AccountID = 0;  // written as a JSON text of its digits
  std::int64_t Start = 0;
  std::int64_t Timeout = 0;
  std::int64_t MinPrefill = 0;
  std::int64_t End = 0;
  std::string Format;
  std::string Query;
  std::string PrepareResults;
  std::string Method;
  std::vector<std::string> Expansion;
};

// The members in declared order; every one but "explain" left out when zero.
nlohmann::ordered_json ZELKQueryToJSON(const ZELKQuery& query);

struct ZELKError {
  std::optional<std::vector<std::string>> Locals;
  std::string Method;
  std::optional<std::vector<std::string>> Trace;
  std::shared_ptr<const nlohmann::ordered_json> UserError;  // an object, or null
  std::string Status;
  std::shared_ptr<const nlohmann::ordered_json> Arguments;  // an object, or null
  bool Success = false;

  // The text under "message" of the user error, when it is a text.
  std::string Message() const;
  // The record as JSON and a line feed.
  std::string String() const;
  std::string ErrorText() const { return String(); }
};

// The record when the value is an object whose known members have their types; else none.
std::optional<ZELKError> parseZELKError(std::string_view body);

}  // namespace tolvarkit
