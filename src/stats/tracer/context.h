// The span a request context carries: the parent of the client spans started while serving it.
#pragma once

#include <memory>
#include <optional>

#include "request/context.h"
#include "stats/tracer/tracing.h"

namespace dravik::tracer {

inline constexpr request::Key<std::shared_ptr<Span>> CtxKeySpan{"trace_span"};

// A context that carries the span.
request::Context ContextWithSpan(const request::Context& ctx, std::shared_ptr<Span> span);
// The span the context carries, or null.
std::shared_ptr<Span> SpanFromContext(const request::Context& ctx);
// The context of the span the context carries, or none.
std::optional<SpanContext> SpanContextFromContext(const request::Context& ctx);

}  // namespace dravik::tracer
