// What the time-series proxy counts from a node's answer: estimated search results, and the
// warnings, errors and time-outs that PromQL and zelk answers report in their bodies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/http.h"

namespace dravik::server::proxy {

// One counter to raise by one.
struct Count {
  std::string Metric;
  std::string Operation;
  std::string Units;  // empty for none
  std::string In;     // the "in" tag; empty for none

  bool operator==(const Count&) const = default;
};

// The counters an answer raises. The outgoing path and query tell PromQL and zelk answers apart;
// the body is the decoded one; operation is the request's proxied operation ("unknown" when empty).
std::vector<Count> InspectAnswer(const Headers& header, std::string_view path, std::string_view query,
                                 std::string_view body, std::string_view operation);

}  // namespace dravik::server::proxy
