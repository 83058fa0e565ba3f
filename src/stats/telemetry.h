// The telemetry bundle the server builds once and hands to every client and service that counts
// or traces its work: host name, statistics store, tracer, span recorder and a logger.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "request/context.h"
#include "stats/metric_name.h"
#include "stats/stats.h"
#include "stats/stats_file.h"

namespace dravik::logger {
class Logger;
}
namespace dravik::tracer {
class Tracer;
class SpanRecorder;
class BRISQPublisher;
}  // namespace dravik::tracer

namespace dravik::stats {

class Telemetry {
 public:
  // An empty bundle; NewTelemetry builds the real one.
  Telemetry() = default;
  Telemetry(std::string host, std::shared_ptr<dravik::stats::Stats> store, std::shared_ptr<tracer::Tracer> tracer,
            std::shared_ptr<tracer::SpanRecorder> recorder, std::shared_ptr<logger::Logger> log);
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;
  ~Telemetry();

  std::string Host;
  std::shared_ptr<dravik::stats::Stats> Stats;
  std::shared_ptr<tracer::Tracer> Tracer;

  // Metric names of this host (see MetricName); any task may call them at any time.
  std::string Metric(const request::Context& ctx, std::string_view metric, std::string_view kind,
                     std::string_view operation, std::string_view units) const;
  std::string MetricData(const request::Context& ctx, std::string_view metric, std::string_view kind,
                         std::string_view operation, std::string_view units, const ExtraTags& extra) const;

  // Registers the fixed metrics and restores the names of the stats file. A stats file that cannot
  // be read or decoded is logged and ignored. Fails only without a store.
  errors::Status InitializeStats();

  // The store's JSON form, also written to the stats file when one is configured.
  errors::Result<std::string> JSONMetrics(const request::Context& ctx);

  // Closes the span recorder.
  void Close();

 private:
  void registerFixedMetrics();
  void loadStatsFile();

  std::shared_ptr<tracer::SpanRecorder> traceRec;
  std::shared_ptr<logger::Logger> log;
  // One writer of the stats file at a time; held from the snapshot to the rename, so the file
  // never goes back to an older snapshot.
  std::mutex fileWriter_;
  std::unique_ptr<StaleNameCleanup> cleanup_;
};

// The bundle of the process. An absent logger is replaced by the null logger; an absent
// publisher leaves the span recorder without one.
errors::Result<std::shared_ptr<Telemetry>> NewTelemetry(std::shared_ptr<logger::Logger> log,
                                                        std::shared_ptr<tracer::BRISQPublisher> publisher);

}  // namespace dravik::stats
