/*
 * Opens the client span of a database operation and packs everything needed to end it into a
 * SpanFinisher. The tracer and the statistics are independent: with either one absent, the other
 * still works.
 */
#include "sqldb/detail/telemetry.h"

#include <chrono>
#include <string>

#include "stats/telemetry.h"
#include "stats/tracer/context.h"
#include "stats/tracer/tracer.h"

namespace dravik::sqldb::detail {

std::pair<request::Context, SpanFinisher> startDBSpan(const request::Context& ctx,
                                                      const std::shared_ptr<stats::Telemetry>& tel,
                                                      std::string_view name, std::string_view database,
                                                      std::string_view user, std::string_view statement) {
  if (!tel) return {ctx, SpanFinisher()};
  auto start = std::chrono::steady_clock::now();
  std::shared_ptr<tracer::Span> span;
  // Without a tracer this stays the caller's context, and the metrics below are still built from
  // it.
  request::Context spanCtx = ctx;
  if (tel->Tracer) {
    tracer::StartSpanOptions options;
    if (auto parent = tracer::SpanFromContext(ctx)) {
      options.References.push_back({tracer::ReferenceType::ChildOf, parent->Context()});
    }
    options.Tags.emplace(tracer::TagSpanKind, tracer::SpanKindValue::Client);
    options.Tags.emplace("db.type", std::string("sql"));
    options.Tags.emplace("db.instance", std::string(database));
    options.Tags.emplace("db.user", std::string(user));
    if (!statement.empty()) options.Tags.emplace("db.statement", std::string(statement));
    span = tel->Tracer->StartSpanWithOptions(std::string(name), std::move(options));
    spanCtx = tracer::ContextWithSpan(ctx, span);
  }
  // The captures are copies because the finisher can run long after this call, for instance when
  // rows are closed. The name is copied into a string since the caller's view may be gone by then.
  auto finish = [tel, span, spanCtx, start, operation = std::string(name)](const errors::Error* outcome) {
    if (span) {
      if (outcome != nullptr) span->SetTag("error", true);
      span->Finish();
    }
    if (tel->Stats) {
      if (outcome != nullptr) tel->Stats->Increment(tel->Metric(spanCtx, "errors", "sql", operation, ""));
      // Latency is recorded for failures as well as successes; only the error counter depends on
      // the outcome.
      tel->Stats->RecordDuration(tel->Metric(spanCtx, "latency", "sql", operation, ""),
                                 std::chrono::steady_clock::now() - start);
    }
  };
  return {std::move(spanCtx), SpanFinisher(std::move(finish))};
}

}  // namespace dravik::sqldb::detail
