// The cache client's counting and tracing, kept apart so the client reads as its algorithm.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "request/context.h"
#include "stats/tracer/values.h"

namespace dravik::stats {
class Telemetry;
}
namespace dravik::tracer {
class Span;
}

namespace dravik::cache {

// The counting and tracing of one call (kind "memcache"): the client span, started when made;
// Finish ends it and records the call's latency. Lives within the call: it keeps the caller's
// context and operation by reference. Without a statistics store nothing is counted.
// A call whose round trip ran earlier, beside another (a read-ahead), is given that round trip's
// start here and its end to Finish: its span and latency are those of the round trip.
class CacheCall {
 public:
  CacheCall(const request::Context& ctx, const stats::Telemetry* tel, std::string_view operation,
            const tracer::Time* ranFrom = nullptr);
  ~CacheCall();
  CacheCall(const CacheCall&) = delete;
  CacheCall& operator=(const CacheCall&) = delete;

  void Finish(const tracer::Time* ranUntil = nullptr);
  // Adds one to the metric outside any call (one refused before it was sent).
  static void IncrementWithoutCall(const request::Context& ctx, const stats::Telemetry* tel, std::string_view metric,
                                   std::string_view operation, std::string_view units);
  // Adds one to the metric.
  void Increment(std::string_view metric, std::string_view operation, std::string_view units);
  // Records the byte count into the metric's histogram.
  void RecordBytes(std::string_view metric, std::string_view operation, std::size_t bytes);

 private:
  std::string_view metricName(std::string_view metric, std::string_view operation, std::string_view units);

  const request::Context& ctx_;
  const stats::Telemetry* tel_;
  std::string_view operation_;
  std::string_view service_;  // the context's service tag, looked up once per call
  tracer::Time start_;
  std::shared_ptr<tracer::Span> span_;
};

}  // namespace dravik::cache
