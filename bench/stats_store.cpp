// The statistics store's per-request path: a counter increment and a duration recording.
// bench-deps: dravik_stats
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "stats/stats.h"

namespace {

// The names differ only in the number after "op", so a count of 200 gives 200 distinct names, op0
// to op199.
std::vector<std::string> names(int count, std::string_view metric) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(std::string(metric) + "|ST[component:dravik,service:api,host:web1,kind:http,operation:op" +
                  std::to_string(i) + "]");
  }
  return out;
}

// The store is local, so each benchmark thread fills its own and the four-thread run doesn't
// contend for one shared store.
void BM_IncrementAndRecordDuration(benchmark::State& state) {
  dravik::stats::Stats store;
  const auto counters = names(200, "requests");
  const auto latencies = names(200, "latency");
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ % counters.size();
    store.Increment(counters[k]);
    // i has already moved on here: the first iteration uses name 0 and records 151 µs. Durations
    // stay within 150 to 1173 µs.
    store.RecordDuration(latencies[k], std::chrono::microseconds(150 + (i & 1023)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IncrementAndRecordDuration)->Threads(1)->Threads(4);

void BM_JSONMetrics(benchmark::State& state) {
  dravik::stats::Stats store;
  const auto counters = names(200, "requests");
  const auto latencies = names(200, "latency");
  // Filled before timing starts: each latency name gets 50 durations, from 100 to 5000 µs.
  for (std::size_t k = 0; k < counters.size(); ++k) {
    store.Increment(counters[k]);
    for (int v = 0; v < 50; ++v) store.RecordDuration(latencies[k], std::chrono::microseconds(100 * (v + 1)));
  }
  for (auto _ : state) {
    auto bytes = store.JSONMetrics();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_JSONMetrics)->Unit(benchmark::kMicrosecond);

}  // namespace
