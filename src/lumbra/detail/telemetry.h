// The spans and counters of the gateway's operations.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "request/context.h"

namespace dravik::stats {
class Telemetry;
}

namespace dravik::lumbra {

using Finisher = std::function<void()>;

// Opens the client span of one operation on a derived context; the finisher ends it and records
// the latency. Without telemetry: the context unchanged and a finisher that does nothing.
std::pair<request::Context, Finisher> startLumbraSpan(const request::Context& ctx,
                                                      const std::shared_ptr<stats::Telemetry>& tel,
                                                      std::string_view operation, std::string_view statement);

// The context's time-series cluster id in decimal, or "none".
std::string clusterTag(const request::Context& ctx);

// Adds one to the counter of kind "lumbra" for the operation, tagged with the cluster and, when
// given, "in"; nothing without a statistics store.
void countLumbra(const stats::Telemetry* tel, const request::Context& ctx, std::string_view metric,
                 std::string_view operation, std::string_view units = {}, std::string_view in = {});

// Whether the database's message, in any letter case, speaks of a time-out.
bool speaksOfTimeout(std::string_view text);

}  // namespace dravik::lumbra
