/*
 * Stores a span in a request context under CtxKeySpan and reads it back, or its span context.
 */
#include "stats/tracer/context.h"

namespace dravik::tracer {

request::Context ContextWithSpan(const request::Context& ctx, std::shared_ptr<Span> span) {
  return ctx.WithValue(CtxKeySpan, std::move(span));
}

std::shared_ptr<Span> SpanFromContext(const request::Context& ctx) {
  const auto* span = ctx.Value(CtxKeySpan);
  return span ? *span : nullptr;
}

std::optional<SpanContext> SpanContextFromContext(const request::Context& ctx) {
  // A stored null span counts as none too.
  if (auto span = SpanFromContext(ctx)) return span->Context();
  return std::nullopt;
}

}  // namespace dravik::tracer
