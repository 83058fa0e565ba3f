// The AMQP client's counting and tracing, kept apart so the client reads as its algorithm.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "request/context.h"

namespace dravik::stats {
class Telemetry;
}

namespace dravik::mq {

namespace detail {
// Adds one to the metric (kind "amqp") when the bundle has a statistics store.
void Increment(const stats::Telemetry* tel, const request::Context& ctx, std::string_view metric,
               std::string_view operation);
}  // namespace detail

// The context carrying the new client span, and the finisher that ends the span and records the
// latency. Without telemetry the context is the caller's and the finisher does nothing.
std::pair<request::Context, std::function<void()>> startMQSpan(const request::Context& ctx, const stats::Telemetry* tel,
                                                               std::string_view name, std::string_view host);

}  // namespace dravik::mq
