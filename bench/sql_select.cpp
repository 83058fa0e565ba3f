// bench-deps: dravik_sqldb dravik_stats dravik_stats_tracer dravik_config
//
// The select-only statement of pgbench, run through SQLDB as prepared statements by several
// threads at once, each query a QueryRowContext and a Scan. bench/sql_vs_pgbench.sh runs it
// beside pgbench on the same server and compares the time per query. Settings come from the
// environment: DRAVIK_BENCH_PG_URL (a database that "pgbench -i" filled), DRAVIK_BENCH_CLIENTS
// (concurrencies, blank-separated; default 1), DRAVIK_BENCH_ROWS (rows of pgbench_accounts;
// default 100000).
#include <benchmark/benchmark.h>

#include <libpq-fe.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "config/keys_sql.h"
#include "config/store.h"
#include "request/context_keys.h"
#include "sqldb/sql_conn.h"
#include "stats/telemetry.h"
#include "stats/tracer/tracer.h"

namespace {

using namespace dravik;

std::string env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// Finished spans go nowhere: the benchmark measures making and finishing them.
class DropSpans final : public tracer::SpanRecorder {
 public:
  void Close() override {}
  void RecordSpan(std::shared_ptr<tracer::Span>) override {}
};

std::shared_ptr<sqldb::SQLConn> handle(bool withTelemetry, int clients) {
  config::Set(config::keys::DBConn, env("DRAVIK_BENCH_PG_URL", "postgresql://postgres@127.0.0.1:5432/pgbench"));
  config::SetInteger(config::keys::DBMaxConns, clients);
  std::shared_ptr<stats::Telemetry> tel;
  if (withTelemetry) {
    auto recorder = std::make_shared<DropSpans>();
    tel = std::make_shared<stats::Telemetry>("bench", std::make_shared<stats::Stats>(), tracer::New(recorder), recorder,
                                             nullptr);
  }
  auto conn = sqldb::NewSQLConn("bench", nullptr, tel);
  if (auto st = conn->Connect(); !st) {
    fprintf(stderr, "cannot connect: %s\n", st.error().Text().c_str());
    std::exit(1);
  }
  return conn;
}

void selectOnly(benchmark::State& state, bool withTelemetry) {
  static std::shared_ptr<sqldb::SQLConn> conn;
  int clients = state.threads();
  if (state.thread_index() == 0) conn = handle(withTelemetry, clients);
  const std::int64_t rows = std::stoll(env("DRAVIK_BENCH_ROWS", "100000"));
  std::mt19937_64 random(static_cast<std::uint64_t>(state.thread_index()) * 7919 + 1);
  std::uniform_int_distribution<std::int64_t> aid(1, rows);
  // As a routed request's: a deadline, and the service label that the metric names read.
  auto [deadline, stop] = request::Context().WithTimeout(std::chrono::hours(1));
  auto ctx = deadline.WithValue(request::CtxKeyService, std::string("api"));
  std::int64_t balance = 0;
  // The handle is made by thread 0 before the timed loop starts for every thread.
  for (auto _ : state) {
    auto st = conn->QueryRowContext(ctx, "SELECT abalance FROM pgbench_accounts WHERE aid = $1", aid(random))
                  ->Scan(&balance);
    if (!st) {
      state.SkipWithError(st.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(balance);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["open_connections"] = static_cast<double>(conn->Stats().OpenConnections);
  }
}

// The same loop on bare libpq, one blocking connection per thread: the floor of this harness.
void selectOnlyLibpq(benchmark::State& state) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(
      PQconnectdb(env("DRAVIK_BENCH_PG_URL", "postgresql://postgres@127.0.0.1:5432/pgbench").c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    state.SkipWithError(PQerrorMessage(conn.get()));
    return;
  }
  PQclear(PQprepare(conn.get(), "q", "SELECT abalance FROM pgbench_accounts WHERE aid = $1", 1, nullptr));
  const std::int64_t rows = std::stoll(env("DRAVIK_BENCH_ROWS", "100000"));
  std::mt19937_64 random(static_cast<std::uint64_t>(state.thread_index()) * 7919 + 1);
  std::uniform_int_distribution<std::int64_t> aid(1, rows);
  for (auto _ : state) {
    std::string value = std::to_string(aid(random));
    const char* values[] = {value.c_str()};
    PGresult* result = PQexecPrepared(conn.get(), "q", 1, values, nullptr, nullptr, 0);
    benchmark::DoNotOptimize(std::atoll(PQgetvalue(result, 0, 0)));
    PQclear(result);
  }
  state.SetItemsProcessed(state.iterations());
}

const int registered = [] {
  std::istringstream list(env("DRAVIK_BENCH_CLIENTS", "1"));
  for (int clients = 0; list >> clients;) {
    // Wall time and the process's CPU time, each per query over all threads.
    benchmark::RegisterBenchmark("SelectOnly/libpq", selectOnlyLibpq)
        ->Threads(clients)
        ->UseRealTime()
        ->MeasureProcessCPUTime();
    benchmark::RegisterBenchmark("SelectOnly/SQLDB", selectOnly, false)
        ->Threads(clients)
        ->UseRealTime()
        ->MeasureProcessCPUTime();
    benchmark::RegisterBenchmark("SelectOnly/SQLDB+Telemetry", selectOnly, true)
        ->Threads(clients)
        ->UseRealTime()
        ->MeasureProcessCPUTime();
  }
  return 0;
}();

}  // namespace
