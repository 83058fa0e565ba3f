/*
 * Counts AMQP client events and times its operations through an optional telemetry bundle.
 * startMQSpan opens a tracing span and returns a finisher that closes it and records the elapsed
 * time, so the caller must run the finisher when the work ends.
 */
#include "mq/detail/telemetry.h"

#include <chrono>
#include <memory>
#include <string>

#include "stats/telemetry.h"
#include "stats/tracer/context.h"
#include "stats/tracer/tracing.h"

namespace dravik::mq {
namespace {
constexpr std::string_view kind = "amqp";
}

namespace detail {
void Increment(const stats::Telemetry* tel, const request::Context& ctx, std::string_view metric,
               std::string_view operation) {
  if (tel == nullptr || !tel->Stats) return;
  tel->Stats->Increment(tel->Metric(ctx, metric, kind, operation, ""));
}
}  // namespace detail

std::pair<request::Context, std::function<void()>> startMQSpan(const request::Context& ctx, const stats::Telemetry* tel,
                                                               std::string_view name, std::string_view host) {
  if (tel == nullptr) return {ctx, [] {}};
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<tracer::Span> span;
  request::Context spanCtx = ctx;
  // Without a tracer the span stays null and the caller's context is handed back, yet the finisher
  // still records the latency.
  if (tel->Tracer) {
    span = tel->Tracer->StartSpan(std::string(name), {tracer::ChildOf(tracer::SpanContextFromContext(ctx))});
    span->SetTag(std::string(tracer::TagSpanKind), tracer::SpanKindValue::Client);
    span->SetTag(std::string(tracer::TagPeerService), std::string(kind));
    span->SetTag("peer.hostname", std::string(host));
    spanCtx = tracer::ContextWithSpan(ctx, span);
  }
  // The finisher holds tel as a bare pointer, so the bundle must outlive it, while ctx and name
  // are kept as copies.
  return {spanCtx, [tel, ctx, name = std::string(name), start, span = std::move(span)] {
            if (span) span->Finish();
            if (tel->Stats) {
              tel->Stats->RecordDuration(tel->Metric(ctx, "latency", kind, name, ""),
                                         std::chrono::steady_clock::now() - start);
            }
          }};
}

}  // namespace dravik::mq
