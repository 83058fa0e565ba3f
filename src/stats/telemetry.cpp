/*
 * Assembles the telemetry bundle and exports its metrics. NewTelemetry wires logger, recorder,
 * tracer and store together and calls InitializeStats, which registers the fixed metric names
 * before it restores names from the stats file, so that the fixed ones never count as restored.
 * JSONMetrics takes a snapshot of the store, writes it to the file when a path is configured and
 * returns the same bytes. Trouble with the file is logged and does not fail the caller; a missing
 * store or a failed snapshot does.
 */
#include "stats/telemetry.h"

#include <array>

#include <unistd.h>
#include <nlohmann/json.hpp>

#include "config/keys_service.h"
#include "logger/log.h"
#include "logger/logger.h"
#include "request/context_keys.h"
#include "stats/tracer/recorder.h"
#include "stats/tracer/tracer.h"

namespace dravik::stats {

namespace {

// Selects the store call that creates the metric in registerFixedMetrics: Set to 0, SetText with
// an empty text, or NewHistogram.
enum class Kind { Counter, Text, Histogram };

// One row of the table below. The views point at string literals, so they stay valid for the whole
// run.
struct FixedMetric {
  std::string_view metric;
  std::string_view kind;
  std::string_view operation;
  std::string_view units;
  Kind as;
};

// Registered under the service tag "api".
constexpr std::array<FixedMetric, 29> kServerMetrics = {{
    {"alloc", "server", "stats", "", Kind::Counter},
    {"total_alloc", "server", "stats", "", Kind::Counter},
    {"goroutines", "server", "stats", "", Kind::Counter},
    {"log_backlog_error", "server", "stats", "", Kind::Counter},
    {"log_backlog_access", "server", "stats", "", Kind::Counter},
    {"commit_id", "server", "stats", "", Kind::Text},
    {"errors", "sql", "exec", "", Kind::Counter},
    {"errors", "sql", "query", "", Kind::Counter},
    {"errors", "sql", "query_row", "", Kind::Counter},
    {"errors", "sql", "stats", "", Kind::Counter},
    {"errors", "sql", "transaction", "", Kind::Counter},
    {"open_connections", "sql", "stats", "", Kind::Counter},
    {"in_use", "sql", "stats", "", Kind::Counter},
    {"idle", "sql", "stats", "", Kind::Counter},
    {"wait_count", "sql", "stats", "", Kind::Counter},
    {"wait_duration", "sql", "stats", "", Kind::Histogram},
    {"cache_notready", "memcache", "get", "operations", Kind::Counter},
    {"cache_hits", "memcache", "get", "operations", Kind::Counter},
    {"cache_misses", "memcache", "get", "operations", Kind::Counter},
    {"cache_errors", "memcache", "get", "operations", Kind::Counter},
    {"cache_sets", "memcache", "set", "operations", Kind::Counter},
    {"cache_errors", "memcache", "set", "operations", Kind::Counter},
    {"cache_deletes", "memcache", "delete", "operations", Kind::Counter},
    {"cache_errors", "memcache", "delete", "operations", Kind::Counter},
    {"mq_errors", "amqp", "pub", "", Kind::Counter},
    {"mq_errors", "amqp", "sub", "", Kind::Counter},
    {"mq_pubs", "amqp", "pub", "", Kind::Counter},
    {"mq_subs", "amqp", "sub", "", Kind::Counter},
    {"mq_dels", "amqp", "sub", "", Kind::Counter},
}};

// The memcache rows again, under the service tag "proxy".
constexpr std::size_t kProxyFirst = 16;
// Rows are taken by position: 16 to 23, from cache_notready to the cache_errors of delete.
// Inserting or removing a row before or among them means adjusting these constants.
constexpr std::size_t kProxyCount = 8;

request::Context serviceContext(std::string label) {
  return request::Context::Background().WithValue(request::CtxKeyService, std::move(label));
}

std::string hostName() {
  std::array<char, 256> buffer{};
  // gethostname need not terminate a name it cuts short; passing one byte less than the
  // zero-filled buffer keeps a final zero.
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0 || buffer[0] == '\0') return "unknown";
  return std::string(buffer.data());
}

errors::Error notInitialized() { return errors::New(errors::ErrStats, "stats recorder not initialized"); }

}  // namespace

// A null logger is replaced here, whereas the default constructor leaves log empty; that is why
// later code still checks it.
Telemetry::Telemetry(std::string host, std::shared_ptr<dravik::stats::Stats> store,
                     std::shared_ptr<tracer::Tracer> tracer, std::shared_ptr<tracer::SpanRecorder> recorder,
                     std::shared_ptr<logger::Logger> logger)
    : Host(std::move(host)),
      Stats(std::move(store)),
      Tracer(std::move(tracer)),
      traceRec(std::move(recorder)),
      log(logger ? std::move(logger) : std::shared_ptr<logger::Logger>(logger::NullLog())) {}

// cleanup_ is declared last and so is destroyed first, which ends its task before the other
// members go.
Telemetry::~Telemetry() = default;

std::string Telemetry::Metric(const request::Context& ctx, std::string_view metric, std::string_view kind,
                              std::string_view operation, std::string_view units) const {
  return MetricName(Host, ctx, metric, kind, operation, units);
}

std::string Telemetry::MetricData(const request::Context& ctx, std::string_view metric, std::string_view kind,
                                  std::string_view operation, std::string_view units, const ExtraTags& extra) const {
  return MetricName(Host, ctx, metric, kind, operation, units, extra);
}

void Telemetry::registerFixedMetrics() {
  const auto api = serviceContext("api");
  const auto proxy = serviceContext("proxy");
  auto add = [this](const request::Context& ctx, const FixedMetric& row) {
    const std::string name = Metric(ctx, row.metric, row.kind, row.operation, row.units);
    switch (row.as) {
      case Kind::Counter:
        Stats->Set(name, 0);
        break;
      case Kind::Text:
        Stats->SetText(name, "");
        break;
      case Kind::Histogram:
        Stats->NewHistogram(name);
        break;
    }
  };
  for (const auto& row : kServerMetrics) add(api, row);
  // Gives the cache metrics a second name each: cache_hits, for example, exists once for api and
  // once for proxy.
  for (std::size_t i = kProxyFirst; i < kProxyFirst + kProxyCount; ++i) add(proxy, kServerMetrics[i]);
}

void Telemetry::loadStatsFile() {
  const std::string path = config::StatsFile();
  if (path.empty()) return;
  auto restored = LoadStatsFile(*Stats, path);
  if (!restored) {
    // A damaged file only costs the names of the last run; it is no reason to stay down.
    const logger::Data data{{"file", path}};
    // log is used unchecked because InitializeStats fills it in before calling this method.
    log->Write(serviceContext("proxy"), logger::LvlError, restored.error(), &data, restored.error().Msg);
    return;
  }
  if (restored->Empty()) return;
  // The task shares ownership of the store and takes over the names, which are not needed here
  // afterwards.
  cleanup_ = std::make_unique<StaleNameCleanup>(Stats, std::move(*restored), config::StatsClearOld());
}

errors::Status Telemetry::InitializeStats() {
  if (!Stats) return std::unexpected(notInitialized());
  if (!log) log = logger::NullLog();
  registerFixedMetrics();
  loadStatsFile();
  return {};
}

errors::Result<std::string> Telemetry::JSONMetrics(const request::Context& ctx) {
  if (!Stats) return std::unexpected(notInitialized());
  const std::string path = config::StatsFile();
  std::unique_lock<std::mutex> writer(fileWriter_, std::defer_lock);
  // Locked before the snapshot, not just before the write: otherwise a caller holding snapshot 1
  // could be overtaken by one that writes snapshot 2, and then put the older content back. Without
  // a path there is no file to protect, so callers do not wait for each other here.
  if (!path.empty()) writer.lock();

  auto bytes = Stats->JSONMetrics();
  if (!bytes) {
    auto err = errors::Wrap(bytes.error(), errors::ErrStats, "unable to retrieve stats JSON data");
    const logger::Data data{{"data", ""}};
    if (log) log->Write(ctx, logger::LvlError, err, &data, "unable to retrieve stats JSON data");
    return std::unexpected(std::move(err));
  }
  // An empty form is answered with an empty JSON object, and the file keeps its last content.
  if (bytes->empty()) return std::string("{}");
  if (!path.empty()) {
    // A failed write costs only the file; the caller still gets the metrics.
    if (auto written = WriteStatsFile(path, *bytes); !written) {
      const logger::Data data{{"file", path}};
      if (log) log->Write(ctx, logger::LvlError, written.error(), &data, written.error().Msg);
    }
  }
  return std::move(*bytes);
}

void Telemetry::Close() {
  if (traceRec) traceRec->Close();
}

errors::Result<std::shared_ptr<Telemetry>> NewTelemetry(std::shared_ptr<logger::Logger> log,
                                                        std::shared_ptr<tracer::BRISQPublisher> publisher) {
  if (!log) log = logger::NullLog();
  std::string host = hostName();
  // log and recorder are passed on without a move here, because the bundle still needs both.
  std::shared_ptr<tracer::SpanRecorder> recorder = tracer::NewBRISQRecorder(log, std::move(publisher));
  auto store = std::make_shared<dravik::stats::Stats>();
  auto spanTracer = tracer::New(recorder);
  auto bundle = std::make_shared<Telemetry>(std::move(host), std::move(store), std::move(spanTracer),
                                            std::move(recorder), std::move(log));
  if (auto initialized = bundle->InitializeStats(); !initialized) return std::unexpected(initialized.error());
  return bundle;
}

}  // namespace dravik::stats
