// A metric cluster read with its matching metrics while every tag search takes 50 ms: a cluster of
// 8 queries against one of a single query. The queries are searched in parallel, so the first
// should cost little more than the second.
// bench-deps: dravik_metric dravik_metric_db dravik_request dravik_json tolvarkit
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "metric/service.h"
#include "metric_stub_store.h"
#include "request/context_keys.h"

namespace {

using namespace dravik;

// Every tag search answers after 50 ms with ten metrics.
class SlowNode final : public metric::Lumbra {
 public:
  void Close() override {}
  errors::Result<tolvarkit::FindTagsResult> FindTags(const request::Context&, std::int32_t, std::string_view,
                                                     const tolvarkit::FindTagsOptions&) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tolvarkit::FindTagsResult r;
    for (int i = 0; i < 10; ++i) {
      tolvarkit::FindTagsItem item;
      item.UUID = "00000000-0000-4000-8000-000000000001";
      item.MetricName = "metric|ST[n:" + std::to_string(i) + "]";
      item.Type = "numeric";
      r.Items.push_back(std::move(item));
    }
    r.Count = 10;
    return r;
  }
};

void BM_ClusterWithMatchingMetrics(benchmark::State& state) {
  metric::Service service(std::make_shared<metric_bench::StubStore>(), std::make_shared<SlowNode>(), nullptr);
  const auto ctx = request::Context().WithValue<request::IDValue>(request::CtxKeyAccountID, std::int32_t{1});
  const auto queries = static_cast<std::int32_t>(state.range(0));
  for (auto _ : state) {
    auto c = service.GetMetricClusterByID(ctx, queries, "_matching_metrics");
    if (!c || c->MatchingMetrics.size() != static_cast<std::size_t>(queries) * 10) state.SkipWithError("read failed");
  }
}
BENCHMARK(BM_ClusterWithMatchingMetrics)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
