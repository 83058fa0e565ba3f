// bench-deps: dravik_cache
//
// The memcache protocol client under as many threads as the server runs handlers: each iteration
// makes the calls of an authenticated read (one GetMany of three keys spread over the servers, then
// one Get), on the real memcached servers of DRAVIK_TEST_MEMCACHE (a comma list; the test services
// of scripts/services). Every call takes a connection from the client's idle ones and gives it back,
// so a lock there shows as a rate that stops growing with the threads; run it under
// `perf stat -e syscalls:sys_enter_futex,context-switches` to see the hand-offs themselves.
//
//   source DIR/env; build/release/bench/bench_memcache_handoffs
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cache/protocol_client.h"
#include "memcache_servers.h"

namespace {

using namespace dravik;

// One client for every thread, as the server has; the keys are written once.
cache::ProtocolClient& client() {
  static const std::unique_ptr<cache::ProtocolClient> shared = [] {
    auto list = std::make_shared<cache::ServerList>();
    const auto names = bench::MemcacheServers();
    if (auto st = list->SetServers(names); !st) {
      std::fprintf(stderr, "memcache_handoffs: %s\n", st.error().Text().c_str());
      std::exit(1);
    }
    auto c = std::make_unique<cache::ProtocolClient>(list, cache::ProtocolOptions{});
    for (const char* key : {"bench-handoffs::token", "bench-handoffs::account", "bench-handoffs::entry"}) {
      if (!c->Set(cache::ProtocolItem{key, std::string(300, 'v')}, std::nullopt)) {
        std::fprintf(stderr, "memcache_handoffs: cannot set %s\n", key);
        std::exit(1);
      }
    }
    return c;
  }();
  return *shared;
}

void BM_AuthenticatedReadCalls(benchmark::State& state) {
  auto& c = client();
  const std::array<std::string_view, 3> keys{"bench-handoffs::token", "bench-handoffs::account",
                                             "bench-handoffs::entry"};
  for (auto _ : state) {
    auto many = c.GetMany(keys, std::nullopt);
    auto one = c.Get(keys[1], std::nullopt);
    if (!one || !many[0]) {
      state.SkipWithError("a cache call failed");
      break;
    }
    benchmark::DoNotOptimize(many);
    benchmark::DoNotOptimize(one);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuthenticatedReadCalls)->Threads(1)->Threads(16)->Threads(64)->UseRealTime();

}  // namespace
