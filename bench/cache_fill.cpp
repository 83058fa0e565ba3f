// bench-deps: dravik_cache
//
// What a reader's fill costs after a write dropped its entry, in each way of filling that keeps a
// read from outliving a write, on the real memcached servers of DRAVIK_TEST_MEMCACHE (a comma
// list; the test services of scripts/services). Each iteration is one write's drop and one reader's
// miss and fill; the hit that follows is measured apart, since every way leaves it as it was.
//
//   plain set:  get (miss), set                        -- the old fill; a copy read before the
//                                                         write can land after the drop
//   add:        get (miss), add                        -- safe only if writers set the committed
//                                                         record after the commit
//   lease:      get (miss), add (claim), gets, cas     -- the claim taken before the read
//
//   source DIR/env; build/release/bench/bench_cache_fill
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "cache/cache.h"
#include "cache/protocol_client.h"
#include "memcache_servers.h"

namespace {

using namespace dravik;

cache::Client& client() {
  static const std::unique_ptr<cache::Client> shared = [] {
    auto list = std::make_shared<cache::ServerList>();
    if (auto st = list->SetServers(bench::MemcacheServers()); !st) {
      std::fprintf(stderr, "cache_fill: %s\n", st.error().Text().c_str());
      std::exit(1);
    }
    return std::make_unique<cache::Client>(std::make_shared<cache::ProtocolClient>(list, cache::ProtocolOptions{}),
                                           nullptr);
  }();
  return *shared;
}

// An account record's size.
const std::string kRecord(1400, 'r');

// Each iteration: a write's drop, a reader's miss, then the reader's fill as `fill` makes it
// (false: it stored nothing).
template <class Fill>
void dropThenFill(benchmark::State& state, const char* name, Fill fill) {
  auto& c = client();
  const request::Context ctx;
  const std::string key = std::string("bench-cache-fill::") + name + "::" + std::to_string(state.thread_index());
  for (auto _ : state) {
    (void)c.Delete(ctx, key);
    auto miss = c.Get(ctx, key);
    benchmark::DoNotOptimize(miss);
    if (!fill(c, ctx, key)) state.SkipWithError("the fill stored nothing");
  }
}

void BM_FillPlainSet(benchmark::State& state) {
  dropThenFill(state, "set", [](cache::Client& c, const request::Context& ctx, const std::string& key) {
    return c.Set(ctx, cache::Item{key, kRecord, 0, 30}).has_value();
  });
}

// The claim of the lease way is an add: a fill by add alone costs what the claim does.
void BM_FillAdd(benchmark::State& state) {
  dropThenFill(state, "add", [](cache::Client& c, const request::Context& ctx, const std::string& key) {
    return c.Lease(ctx, key).Token != 0;
  });
}

void BM_FillLease(benchmark::State& state) {
  dropThenFill(state, "lease", [](cache::Client& c, const request::Context& ctx, const std::string& key) {
    auto lease = c.Lease(ctx, key);
    auto filled = c.Fill(ctx, cache::Item{key, kRecord}, lease);
    return filled && *filled;
  });
}

// The token reload's store over an entry already there, in its two ways: one set that replaces
// what the key holds, or a claim over the entry as read and a cas under the claim.
//
//   replacing set:  set
//   claimed cas:    gets, cas (claim over the entry), gets, cas (the fill)
//
// On loopback, one thread, a loaded 8-core machine: some 38 µs against some 160 µs a token; the
// claim would only keep a write's drop between the load's read and its store from being undone,
// which the fill lifetime bounds anyway.
void BM_ReloadReplacingSet(benchmark::State& state) {
  auto& c = client();
  const request::Context ctx;
  const std::string key = "bench-cache-fill::reload-set::" + std::to_string(state.thread_index());
  if (!c.Set(ctx, cache::Item{key, kRecord})) state.SkipWithError("set failed");
  for (auto _ : state) {
    auto filled = c.Fill(ctx, cache::Item{key, kRecord}, cache::FillLease::Replacing(key));
    if (!filled || !*filled) state.SkipWithError("the fill stored nothing");
  }
}

void BM_ReloadClaimedCas(benchmark::State& state) {
  auto& c = client();
  const request::Context ctx;
  const std::string key = "bench-cache-fill::reload-cas::" + std::to_string(state.thread_index());
  if (!c.Set(ctx, cache::Item{key, kRecord})) state.SkipWithError("set failed");
  for (auto _ : state) {
    auto found = c.Get(ctx, key);
    auto lease = c.Lease(ctx, key, found ? found->casid : 0);
    auto filled = c.Fill(ctx, cache::Item{key, kRecord}, lease);
    if (!filled || !*filled) state.SkipWithError("the fill stored nothing");
  }
}

void BM_Hit(benchmark::State& state) {
  auto& c = client();
  const request::Context ctx;
  const std::string key = "bench-cache-fill::hit::" + std::to_string(state.thread_index());
  if (!c.Set(ctx, cache::Item{key, kRecord})) state.SkipWithError("set failed");
  for (auto _ : state) {
    auto hit = c.Get(ctx, key);
    benchmark::DoNotOptimize(hit);
  }
}

BENCHMARK(BM_FillPlainSet)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_FillAdd)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_FillLease)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_ReloadReplacingSet)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_ReloadClaimedCas)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_Hit)->UseRealTime()->Threads(1)->Threads(8);

}  // namespace
