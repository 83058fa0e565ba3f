#include "cache/detail/telemetry.h"

#include <chrono>

#include "stats/telemetry.h"
#include "stats/tracer/context.h"
#include "stats/tracer/tracing.h"

namespace dravik::cache::detail {

constexpr std::string_view kind = "memcache";

void Increment(const stats::Telemetry* tel, const request::Context& ctx, std::string_view metric,
               std::string_view operation, std::string_view units) {
  if (tel == nullptr || !tel->Stats) return;
  tel->Stats->Increment(tel->Metric(ctx, metric, kind, operation, units));
}

void RecordBytes(const stats::Telemetry* tel, const request::Context& ctx, std::string_view metric,
                 std::string_view operation, std::size_t bytes) {
  if (tel == nullptr || !tel->Stats) return;
  tel->Stats->RecordValue(tel->Metric(ctx, metric, kind, operation, "bytes"), static_cast<double>(bytes));
}

}  // namespace dravik::cache::detail

namespace dravik::cache {

std::function<void()> startCacheSpan(const request::Context& ctx, const stats::Telemetry* tel,
                                     std::string_view operation) {
  if (tel == nullptr) return [] {};
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<tracer::Span> span;
  if (tel->Tracer) {
    span = tel->Tracer->StartSpan(std::string(operation), {tracer::ChildOf(tracer::SpanContextFromContext(ctx))});
    span->SetTag(std::string(tracer::TagSpanKind), tracer::SpanKindValue::Client);
    span->SetTag(std::string(tracer::TagPeerService), std::string(detail::kind));
  }
  return [tel, ctx, operation = std::string(operation), start, span = std::move(span)] {
    if (span) span->Finish();
    if (tel->Stats) {
      tel->Stats->RecordDuration(tel->Metric(ctx, "latency", detail::kind, operation, ""),
                                 std::chrono::steady_clock::now() - start);
    }
  };
}

}  // namespace dravik::cache
