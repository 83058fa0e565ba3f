/*
 * Times one cache call and reports it as a tracing span and as statistics, either of which may be
 * absent. The constructor fixes the start time and opens the span, and Finish closes the span and
 * records the latency. Counters and byte sizes can be recorded separately, and all metric names
 * come from a small per-thread store.
 */
#include "cache/detail/telemetry.h"

#include <array>
#include <string>

#include "stats/metric_name.h"
#include "stats/telemetry.h"
#include "stats/tracer/context.h"
#include "stats/tracer/tracing.h"

namespace dravik::cache {
namespace {

constexpr std::string_view kind = "memcache";

// A cache call records three statistics under names of ten tags each; every request makes a few
// calls, all under the same handful of names. Each thread keeps the names it built last, so a name
// is built once per thread instead of three times per call. A name depends on the telemetry's
// host, the context's service tag and the three texts, all compared on each use.
class MetricNames {
 public:
  // The service text must be the one derived from ctx: it is part of the comparison, while ctx
  // itself is read only when a name is built. The returned view points into an entry, so it holds
  // only until later misses on this thread overwrite that entry.
  std::string_view Get(const stats::Telemetry& tel, const request::Context& ctx, std::string_view service,
                       std::string_view metric, std::string_view operation, std::string_view units) {
    for (const auto& entry : entries_) {
      if (entry.metric == metric && entry.operation == operation && entry.units == units && entry.service == service &&
          entry.host == tel.Host && !entry.name.empty())
        return entry.name;
    }
    // Entries are replaced in turn, whatever their last use: after index 7, (7 + 1) % 8 gives 0,
    // so a ninth distinct name displaces the first.
    Entry& entry = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    entry = Entry{tel.Host, std::string(service), std::string(metric), std::string(operation), std::string(units),
                  tel.Metric(ctx, metric, kind, operation, units)};
    return entry.name;
  }

 private:
  struct Entry {
    std::string host, service, metric, operation, units, name;
  };
  std::array<Entry, 8> entries_{};
  std::size_t next_ = 0;
};

MetricNames& threadNames() {
  thread_local MetricNames names;
  return names;
}

}  // namespace

CacheCall::CacheCall(const request::Context& ctx, const stats::Telemetry* tel, std::string_view operation,
                     const tracer::Time* ranFrom)
    : ctx_(ctx), tel_(tel), operation_(operation) {
  if (ranFrom != nullptr) start_ = *ranFrom;
  // Finish dereferences the monotonic start, so a given time that lacks one gets the present
  // reading.
  if (!start_.Mono) start_.Mono = std::chrono::steady_clock::now();
  if (tel_ == nullptr) return;
  if (tel_->Stats) service_ = stats::ServiceTag(ctx);
  if (!tel_->Tracer) return;
  if (ranFrom != nullptr) {
    span_ = tel_->Tracer->StartSpan(std::string(operation),
                                    {tracer::ChildOf(tracer::SpanContextFromContext(ctx)), tracer::StartTime(*ranFrom)});
  } else {
    span_ = tel_->Tracer->StartSpan(std::string(operation), {tracer::ChildOf(tracer::SpanContextFromContext(ctx))});
  }
  span_->SetTag(std::string(tracer::TagSpanKind), tracer::SpanKindValue::Client);
  span_->SetTag(std::string(tracer::TagPeerService), std::string(kind));
}

// Latency is recorded by Finish alone, so a call destroyed without it leaves no duration.
CacheCall::~CacheCall() = default;

std::string_view CacheCall::metricName(std::string_view metric, std::string_view operation, std::string_view units) {
  return threadNames().Get(*tel_, ctx_, service_, metric, operation, units);
}

// With ranUntil the call ends at that moment instead of now: a start at 100 ms and an end at 103
// ms record 3 ms. If ranUntil has no monotonic part, the latency runs to the present clock
// reading.
void CacheCall::Finish(const tracer::Time* ranUntil) {
  if (tel_ == nullptr) return;
  if (span_) {
    if (ranUntil != nullptr) {
      span_->FinishWithOptions({*ranUntil, {}, {}});
    } else {
      span_->Finish();
    }
  }
  // Once the span is dropped, a repeated Finish cannot end it twice, though it would record
  // another latency.
  span_.reset();
  if (!tel_->Stats) return;
  const auto end = ranUntil != nullptr && ranUntil->Mono ? *ranUntil->Mono : std::chrono::steady_clock::now();
  tel_->Stats->RecordDuration(metricName("latency", operation_, ""), end - *start_.Mono);
}

// Serves events that have no CacheCall object, so the service tag is worked out from ctx each time
// instead of being read from service_.
void CacheCall::IncrementWithoutCall(const request::Context& ctx, const stats::Telemetry* tel, std::string_view metric,
                                     std::string_view operation, std::string_view units) {
  if (tel == nullptr || !tel->Stats) return;
  tel->Stats->Increment(threadNames().Get(*tel, ctx, stats::ServiceTag(ctx), metric, operation, units));
}

void CacheCall::Increment(std::string_view metric, std::string_view operation, std::string_view units) {
  if (tel_ == nullptr || !tel_->Stats) return;
  tel_->Stats->Increment(metricName(metric, operation, units));
}

void CacheCall::RecordBytes(std::string_view metric, std::string_view operation, std::size_t bytes) {
  if (tel_ == nullptr || !tel_->Stats) return;
  tel_->Stats->RecordValue(metricName(metric, operation, "bytes"), static_cast<double>(bytes));
}

}  // namespace dravik::cache
