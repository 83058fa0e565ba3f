// A DF4 result of 10 numeric columns over 1,440 intervals (a day by the minute): its DF1 map built
// and written, against its DF4 form written, in the same run. The DF1 path should cost at most
// twice the DF4 path.
// bench-deps: dravik_data dravik_json
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "data/df4_result.h"
#include "json/json.h"

namespace {

dravik::data::DF4Result dayOfTenColumns() {
  constexpr int kColumns = 10;
  constexpr int kIntervals = 1440;
  dravik::data::DF4Result r;
  r.Head.Start = 1700000000;
  r.Head.Period = 60;
  r.Head.Count = kIntervals;
  r.Query = "find(\"cpu\") | top(10)";
  for (int c = 0; c < kColumns; ++c) {
    r.Meta.push_back({"numeric", "series " + std::to_string(c), {"host:web" + std::to_string(c)}});
    std::vector<tolvarkit::DF4Value> values;
    values.reserve(kIntervals);
    for (int i = 0; i < kIntervals; ++i) {
      // Every 97th value is missing, as a stream with gaps answers.
      values.push_back(i % 97 == 0 ? tolvarkit::DF4Value() : tolvarkit::DF4Value(c * 1000.0 + i * 0.25));
    }
    r.Data.emplace_back(std::move(values));
  }
  return r;
}

void BM_DF1(benchmark::State& state) {
  const auto r = dayOfTenColumns();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = dravik::json::Write(r.APIFormat(), {.escapeHTML = true, .trailingNewline = true});
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DF1)->Unit(benchmark::kMillisecond);

void BM_DF4(benchmark::State& state) {
  const auto r = dayOfTenColumns();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto doc = r.ToJSON();
    std::string out = dravik::json::Write(*doc, {.escapeHTML = true, .trailingNewline = true});
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DF4)->Unit(benchmark::kMillisecond);

}  // namespace
