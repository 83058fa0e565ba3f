// Metric names: the metric's own name followed by a stream-tag block, for example
//   alloc|ST[component:dravik,service:api,host:web1,kind:server,operation:stats]
// Parts are joined as given, without escaping; a name is also the statistics store's key.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "request/context.h"

namespace dravik::stats {

// Extra stream tags; they follow in ascending key order.
using ExtraTags = std::map<std::string, std::string, std::less<>>;

// "proxy" when the request's service label is exactly "proxy", else "api".
std::string_view ServiceTag(const request::Context& ctx);

std::string MetricName(std::string_view host, const request::Context& ctx, std::string_view metric,
                       std::string_view kind, std::string_view operation, std::string_view units,
                       const ExtraTags& extra = {});

}  // namespace dravik::stats
