// The cache client's counting and tracing, kept apart so the client reads as its algorithm.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "request/context.h"

namespace dravik::stats {
class Telemetry;
}

namespace dravik::cache::detail {

// Adds one to the metric (kind "memcache") when the bundle has a statistics store.
void Increment(const stats::Telemetry* tel, const request::Context& ctx, std::string_view metric,
               std::string_view operation, std::string_view units);
// Records the byte count into the metric's histogram when the bundle has a statistics store.
void RecordBytes(const stats::Telemetry* tel, const request::Context& ctx, std::string_view metric,
                 std::string_view operation, std::size_t bytes);

}  // namespace dravik::cache::detail

namespace dravik::cache {
// Starts the client span of one call; the finisher ends it and records the call's latency.
std::function<void()> startCacheSpan(const request::Context& ctx, const stats::Telemetry* tel,
                                     std::string_view operation);
}  // namespace dravik::cache
