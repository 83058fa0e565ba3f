/*
 * Measures library calls with a client span, a duration and counters, the latter two tagged with
 * the context's cluster. startLumbraSpan returns the context to make the call with and a finisher
 * to run once after it, which ends the span and records the time passed. Telemetry, tracer and
 * stats may each be missing, and the work that needs them is then skipped.
 */
#include "lumbra/detail/telemetry.h"

#include <cctype>
#include <chrono>

#include "request/accessors.h"
#include "stats/stats.h"
#include "stats/telemetry.h"
#include "stats/tracer/context.h"
#include "stats/tracer/tracing.h"

namespace dravik::lumbra {

std::string clusterTag(const request::Context& ctx) {
  auto id = request::ContextTolvarClusterID(ctx);
  return id ? std::to_string(*id) : std::string("none");
}

std::pair<request::Context, Finisher> startLumbraSpan(const request::Context& ctx,
                                                      const std::shared_ptr<stats::Telemetry>& tel,
                                                      std::string_view operation, std::string_view statement) {
  // Gives a function that does nothing instead of an empty one, so the finisher can be called
  // without a test.
  if (!tel) return {ctx, [] {}};
  const auto start = std::chrono::steady_clock::now();
  std::string cluster = clusterTag(ctx);
  std::shared_ptr<tracer::Span> span;
  // Stays a plain copy of the caller's context when there is no tracer.
  request::Context out = ctx;
  if (tel->Tracer) {
    tracer::StartSpanOptions options;
    // With no span in the context the new one gets no parent reference.
    if (auto parent = tracer::SpanFromContext(ctx))
      options.References.push_back({tracer::ReferenceType::ChildOf, parent->Context()});
    options.Tags.emplace("span.kind", std::string("client"));
    options.Tags.emplace("peer.service", std::string("lumbra"));
    options.Tags.emplace("db.type", std::string("lumbra"));
    if (!statement.empty()) options.Tags.emplace("db.statement", std::string(statement));
    span = tel->Tracer->StartSpanWithOptions(std::string(operation), std::move(options));
    out = tracer::ContextWithSpan(ctx, span);
  }
  // Holds shares of the telemetry and the span and copies of the rest, so it can run after the
  // arguments are gone. A second run would record a second duration.
  return {out, [tel, span, start, ctx, cluster = std::move(cluster), op = std::string(operation)] {
            if (span) span->Finish();
            if (tel->Stats) {
              tel->Stats->RecordDuration(
                  tel->MetricData(ctx, "latency", "lumbra", op, "", {{"tolvar_cluster_id", cluster}}),
                  std::chrono::steady_clock::now() - start);
            }
          }};
}

void countLumbra(const stats::Telemetry* tel, const request::Context& ctx, std::string_view metric,
                 std::string_view operation, std::string_view units, std::string_view in) {
  if (!tel || !tel->Stats) return;
  stats::ExtraTags extra{{"tolvar_cluster_id", clusterTag(ctx)}};
  if (!in.empty()) extra.emplace("in", std::string(in));
  tel->Stats->Increment(tel->MetricData(ctx, metric, "lumbra", operation, units, extra));
}

// Searches a lowercase copy, so "TIMEOUT" and "Timed out" both match, while "time-out" does not.
bool speaksOfTimeout(std::string_view text) {
  std::string lower(text);
  // tolower is undefined for negative values other than EOF, and a plain char above 127 can be
  // negative, hence the cast to unsigned char first.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("timeout") != std::string::npos || lower.find("timed out") != std::string::npos;
}

}  // namespace dravik::lumbra
