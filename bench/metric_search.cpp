// The metric search's work in memory: 10,001 tag-search items converted into metrics, indexed for
// the join with the stored rows, ordered by name and paged; against decoding the same items from a
// node's JSON answer.
// bench-deps: dravik_metric dravik_metric_db dravik_request dravik_json tolvarkit
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "metric/service.h"
#include "metric_stub_store.h"
#include "request/context_keys.h"
#include "tolvarkit/tags.h"

namespace {

using namespace dravik;

constexpr int kItems = 10001;

// A node's answer: each item with check tags, a tagged name, one activity range and a latest value.
std::string answerBody() {
  std::string body = "[";
  for (int i = 0; i < kItems; ++i) {
    body += fmt::format(
        R"({}{{"uuid":"00000000-0000-4000-8000-{:012}","check_tags":["__check_id:{}","__check_bundle_id:{}",)"
        R"("__check_name:b\"Q2hlY2s=\"","__check_target:host{}.example.com","env:prod"],)"
        R"("metric_name":"metric{:05}|ST[env:prod,region:r{}]","type":"numeric","account_id":1,)"
        R"("activity":[[1700000000,1700003600]],"latest":{{"numeric":[[1700003600000,{}.5]]}}}})",
        i ? "," : "", i % 997, i % 997 + 1, i % 89 + 1, i % 997, (i * 7919) % kItems, i % 5, i);
  }
  return body + "]";
}

// Answers every tag search with the decoded items (the copy is part of the measured work).
class Items final : public metric::Lumbra {
 public:
  explicit Items(tolvarkit::FindTagsResult result) : result_(std::move(result)) {}
  void Close() override {}
  errors::Result<tolvarkit::FindTagsResult> FindTags(const request::Context&, std::int32_t, std::string_view,
                                                     const tolvarkit::FindTagsOptions&) override {
    return result_;
  }

 private:
  tolvarkit::FindTagsResult result_;
};

void BM_DecodeAnswer(benchmark::State& state) {
  const std::string body = answerBody();
  for (auto _ : state) {
    auto items = tolvarkit::decodeFindTagsItems(body);
    if (!items || items->size() != kItems) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(BM_DecodeAnswer)->Unit(benchmark::kMillisecond);

void BM_ConvertJoinOrderPage(benchmark::State& state) {
  auto items = tolvarkit::decodeFindTagsItems(answerBody());
  if (!items) {
    state.SkipWithError("decode failed");
    return;
  }
  tolvarkit::FindTagsResult result;
  result.Items = std::move(*items);
  result.Count = kItems;
  metric::Service service(std::make_shared<metric_bench::StubStore>(), std::make_shared<Items>(std::move(result)), nullptr);
  const auto ctx = request::Context().WithValue<request::IDValue>(request::CtxKeyAccountID, std::int32_t{1});
  metric::QueryRequest req{.Search = "metric*", .Size = 50, .From = 100, .Order = "name", .Limit = 10001};
  for (auto _ : state) {
    auto page = service.metricSearch(ctx, req);
    if (!page || page->Metrics.size() != 50) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ConvertJoinOrderPage)->Unit(benchmark::kMillisecond);

}  // namespace
