// The list-query parameters every list endpoint accepts: how many rows, from which row, in which
// order, a search expression and filters on single fields.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "json/json.h"

namespace dravik::sqldb {

struct QueryRequest {
  std::map<std::string, std::string> Filters;  // lower-cased "f_..." name -> its first value
  std::string Search;                          // grammar v2, or v3 when Ver is "v3"
  std::string Extra;                           // free text for the service
  std::string Order;                           // comma-separated field names
  std::string Dir;                             // "asc", "desc" or empty
  std::string Ver;                             // "v2", "v3" or empty
  std::int64_t From = 0;                       // rows to skip
  std::int64_t Size = 0;                       // rows wanted; 0 is the default

  // {"filters","search","extra","order","dir","ver","from","size"}, empty fields left out.
  json::Value ToJSON() const;
};

// Reads the parameters from the raw URL query of a request. Names are compared in any case;
// values keep theirs. A text that does not decode, and a bad "dir", "ver", "from" or "size", are
// refused with "InvalidValue".
errors::Result<QueryRequest> ParseQueryRequest(std::string_view rawQuery);

}  // namespace dravik::sqldb
