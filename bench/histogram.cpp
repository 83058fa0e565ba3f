// Recording into and reading quantiles from the log-linear histogram.
// bench-deps: qorvantallhist
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "qorvantallhist/histogram.h"

namespace {

using qorvantallhist::Histogram;

// Latency-like values in seconds, spread over several decades, so recordings hit many bins.
std::vector<double> sampleValues() {
  std::vector<double> out(4096);
  std::uint64_t seed = 42;
  for (auto& v : out) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    const double unit = static_cast<double>(seed >> 11) / 9007199254740992.0;
    v = 1e-5 * std::pow(10.0, unit * 6.0);  // 10 us .. 10 s
  }
  return out;
}

std::vector<std::int64_t> sampleNanoseconds() {
  std::vector<std::int64_t> out;
  for (double v : sampleValues()) out.push_back(static_cast<std::int64_t>(v * 1e9));
  return out;
}

qorvantallhist::Option locks(bool on) {
  return [on](qorvantallhist::Options& o) { o.UseLocks = on; };
}

void BM_RecordValue(benchmark::State& state) {
  const auto values = sampleValues();
  auto h = qorvantallhist::New({locks(state.range(0) != 0)});
  for (double v : values) h->RecordValue(v);  // bins exist: the steady state of a live histogram
  std::size_t i = 0;
  for (auto _ : state) {
    h->RecordValue(values[i++ & 4095]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordValue)->ArgName("locks")->Arg(1)->Arg(0);

void BM_RecordDuration(benchmark::State& state) {
  const auto values = sampleNanoseconds();
  auto h = qorvantallhist::New({locks(state.range(0) != 0)});
  for (auto v : values) h->RecordDuration(std::chrono::nanoseconds(v));
  std::size_t i = 0;
  for (auto _ : state) {
    h->RecordDuration(std::chrono::nanoseconds(values[i++ & 4095]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordDuration)->ArgName("locks")->Arg(1)->Arg(0);

// A fresh histogram per round: the cost of growing the bin set from nothing.
void BM_RecordIntoNewHistogram(benchmark::State& state) {
  const auto values = sampleValues();
  for (auto _ : state) {
    auto h = qorvantallhist::New();
    for (double v : values) h->RecordValue(v);
    benchmark::DoNotOptimize(h->BinCount());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}
BENCHMARK(BM_RecordIntoNewHistogram);

// A histogram with the given number of bins: 0 means every valid bin of both signs and the zero
// bin (46081 bins), the fullest a histogram can be.
std::unique_ptr<Histogram> histogramWithBins(std::int64_t bins) {
  auto h = qorvantallhist::New();
  if (bins == 0) {
    for (int e = 127; e >= -128; --e) {
      for (int v = 99; v >= 10; --v) h->RecordIntScale(-v, e - 1);
    }
    h->RecordValue(0.0);
    for (int e = -128; e <= 127; ++e) {
      for (int v = 10; v <= 99; ++v) h->RecordIntScale(v, e - 1);
    }
    return h;
  }
  for (std::int64_t i = 0; i < bins; ++i) h->RecordIntScale(10 + i % 90, static_cast<int>(i / 90) - 10);
  return h;
}

void BM_ValueAtQuantile(benchmark::State& state) {
  auto h = histogramWithBins(state.range(0));
  state.counters["bins"] = h->BinCount();
  double q = 0.99;
  for (auto _ : state) {
    benchmark::DoNotOptimize(h->ValueAtQuantile(q));
  }
}
BENCHMARK(BM_ValueAtQuantile)->ArgName("bins")->Arg(100)->Arg(1000)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_ApproxQuantileFive(benchmark::State& state) {
  auto h = histogramWithBins(state.range(0));
  state.counters["bins"] = h->BinCount();
  const std::array<double, 5> qs = {0.5, 0.9, 0.95, 0.99, 0.999};
  for (auto _ : state) {
    auto r = h->ApproxQuantile(qs);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ApproxQuantileFive)->ArgName("bins")->Arg(100)->Arg(1000)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
