// bench-deps: dravik_lumbra dravik_cache dravik_config
//
// A ZELK query answered from a finished record in the result cache, against the least the same
// answer can cost: a bare Get of the key and the stored text read into a response. The record is a
// DF4 of 10 columns of 1,000 values in the real memcached at DRAVIK_BENCH_MEMCACHE (host:port;
// default 127.0.0.1:11211). The gateway's hit path should add at most 15% to the bare read.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "cache/cache.h"
#include "cache/keys.h"
#include "config/keys_sql.h"
#include "config/store.h"
#include "lumbra/client.h"
#include "lumbra/zelk.h"
#include "request/context_keys.h"

namespace {

using namespace dravik;

constexpr std::int32_t kAccount = 900001;
constexpr std::int32_t kCluster = 2;

struct Fixture {
  std::shared_ptr<cache::MemcacheClient> mc;
  std::shared_ptr<lumbra::Client> gateway;
  lumbra::ZELKQuery query;
  std::string key;

  Fixture() {
    const char* servers = std::getenv("DRAVIK_BENCH_MEMCACHE");
    config::Set(config::keys::CacheServers, servers != nullptr && *servers != '\0' ? servers : "127.0.0.1:11211");
    mc = cache::NewClient(nullptr);
    gateway = lumbra::NewClient(nullptr, nullptr, mc, nullptr);
    query.AccountID = kAccount;
    query.Start = 60;
    query.End = 60 + 1000 * 60;
    query.Period = 60;
    query.Query = "find('cpu') | stats | bench";
    key = cache::KeyLumbraZELKQuery(kAccount, query.Start, query.End, query.Period, "", query.Query);

    auto response = std::make_shared<lumbra::DF4Response>();
    response->Ver = "DF4";
    response->Head.Count = 1000;
    response->Head.Start = query.Start;
    response->Head.Period = query.Period;
    for (int c = 0; c < 10; ++c) response->Meta.push_back(tolvarkit::DF4Meta{"numeric", "c" + std::to_string(c), {}});
    for (int c = 0; c < 10; ++c) {
      tolvarkit::DF4Data column;
      for (int i = 0; i < 1000; ++i) column.Values.push_back(tolvarkit::DF4Value(c * 1000.0 + i * 0.25));
      response->Data.push_back(std::move(column));
    }
    auto text = lumbra::ZELKCacheResult{response, std::nullopt, false}.Encode();
    cache::Item item;
    item.Key = key;
    item.Value = text ? *text : std::string();
    if (!text || !mc->Set(request::Context(), item)) {
      std::fprintf(stderr, "cannot store the record in memcached\n");
      std::exit(1);
    }
  }
  ~Fixture() { (void)mc->Delete(request::Context(), key); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

request::Context caller() {
  return request::Context()
      .WithValue<request::IDValue>(request::CtxKeyAccountID, kAccount)
      .WithValue(request::CtxKeyTolvarClusterID, kCluster);
}

void BM_GatewayHit(benchmark::State& state) {
  auto& f = fixture();
  const auto ctx = caller();
  for (auto _ : state) {
    auto got = f.gateway->GetZELKQuery(ctx, &f.query);
    if (!got.Cached || !got.Response) {
      state.SkipWithError("the record was not served from the cache");
      break;
    }
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_GatewayHit)->UseRealTime();

void BM_BareGetAndDecode(benchmark::State& state) {
  auto& f = fixture();
  const request::Context ctx;
  for (auto _ : state) {
    auto item = f.mc->Get(ctx, f.key);
    if (!item) {
      state.SkipWithError("the record is not in the cache");
      break;
    }
    auto record = lumbra::ZELKCacheResult::Decode(item->Value);
    if (!record || !record->Response) {
      state.SkipWithError("the record does not decode");
      break;
    }
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_BareGetAndDecode)->UseRealTime();

}  // namespace
