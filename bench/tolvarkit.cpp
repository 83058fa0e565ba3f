// The time-series client: a ZELK query answered with a 100 KB DF4 body, against a bare libcurl
// POST of the same body read as JSON; and placing a metric on a 12-node topology, against one
// SHA-256 digest of its key.
// bench-deps: tolvarkit dravik_fakes dravik_json CURL::libcurl OpenSSL::Crypto
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "fakes/lumbra_cluster.h"
#include "json/json.h"
#include <nlohmann/json.hpp>

#include "tolvarkit/client.h"
#include "tolvarkit/codec.h"
#include "tolvarkit/df4.h"
#include "tolvarkit/zelk.h"

namespace {

using dravik::fakes::LumbraAnswer;
using dravik::fakes::LumbraCluster;

constexpr std::string_view kZELKPath = "/extension/lua/public/zelk_v1";

// About 100 KB: eight numeric columns of 1000 periods each.
std::string df4Body() {
  std::string body = R"({"version":"DF4","head":{"count":1000,"start":1700000000,"period":60},"meta":[)";
  for (int c = 0; c < 8; ++c) body += fmt::format(R"({}{{"kind":"numeric","label":"series {}"}})", c ? "," : "", c);
  body += R"(],"data":[)";
  for (int c = 0; c < 8; ++c) {
    body += c ? ",[" : "[";
    // The fraction is padded to three digits to keep its value: in column 0, period 28 gives 1196
    // and 1036 % 1000 = 36, written 1196.036 and not 1196.36.
    for (int i = 0; i < 1000; ++i) body += fmt::format("{}{}.{:03}", i ? "," : "", 1000 + i * 7 + c, (i * 37) % 1000);
    body += "]";
  }
  return body + "]}";
}

// Holds the request in two forms: the struct the client takes and the encoded text the bare POST
// sends. Members are destroyed in reverse order, so the client reference goes before the cluster
// it talks to.
struct ZELKSetup {
  LumbraCluster cluster{1};
  std::shared_ptr<tolvarkit::TolvarClient> client;
  tolvarkit::ZELKQuery query;
  std::string requestBody;

  ZELKSetup() {
    cluster.Node(0).Route("POST", std::string(kZELKPath), LumbraAnswer{200, {}, df4Body(), false});
    tolvarkit::Config config;
    config.Servers = cluster.URLs();
    auto [ctx, cancel] = tolvarkit::Context().WithTimeout(std::chrono::seconds(5));
    client = *tolvarkit::NewClient(ctx, config);
    query.AccountID = 42;
    query.Query = "find('cpu', 'and(host:web*)') | average()";
    query.Format = "DF4";
    requestBody = tolvarkit::encodeJSON(tolvarkit::ZELKQueryToJSON(query));
    requestBody.pop_back();
  }
};

// Built on the first call and then shared. Both benchmarks call it before their timed loops, which
// keeps the set-up out of the measurements.
ZELKSetup& zelkSetup() {
  static ZELKSetup setup;
  return setup;
}

void BM_ZELKQueryThroughClient(benchmark::State& state) {
  auto& s = zelkSetup();
  for (auto _ : state) {
    auto r = s.client->GetZELKQueryContext(tolvarkit::Context(), &s.query);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
// Wall-clock time, because the wait for the server's answer would not show in this thread's
// processor time.
BENCHMARK(BM_ZELKQueryThroughClient)->Unit(benchmark::kMicrosecond)->UseRealTime();

// libcurl may deliver one body over several calls, so each piece is appended to the string given
// as CURLOPT_WRITEDATA. Returning a count other than the one offered would fail the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BM_BareCurlPostAndJSONRead(benchmark::State& state) {
  auto& s = zelkSetup();
  const std::string url = s.cluster.URL(0) + std::string(kZELKPath);
  for (auto _ : state) {
    CURL* h = curl_easy_init();
    std::string answer;
    // A header name with nothing after the colon removes the Content-Type that libcurl would
    // otherwise add to a POST.
    curl_slist* fields = curl_slist_append(nullptr, "Content-Type:");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, fields);
    // libcurl keeps only the pointer, so the body must outlive the transfer; it belongs to the
    // static set-up.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, s.requestBody.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.requestBody.size()));
    // Each iteration opens its own connection and closes it afterwards, so connecting is part of
    // the measured cost.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("curl failed");
    curl_slist_free_all(fields);
    curl_easy_cleanup(h);
    auto doc = dravik::json::Read(answer);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_BareCurlPostAndJSONRead)->Unit(benchmark::kMicrosecond)->UseRealTime();

std::vector<std::string> checkUUIDs() {
  std::vector<std::string> out;
  // The unsigned product wraps modulo 2^32: i = 1 gives 9e3779b1 and i = 2 gives 3c6ef362. The
  // multiplier is odd, so all 256 first groups differ.
  for (int i = 0; i < 256; ++i) out.push_back(fmt::format("{:08x}-1c2d-4e5f-8a9b-{:012x}", i * 2654435761u, i));
  return out;
}

// Puts six nodes on each side, even indexes on A, and compiles the topology once all twelve are in
// the list.
tolvarkit::Topology twelveNodes() {
  tolvarkit::Topology t;
  t.WriteCopies = 3;
  for (int i = 0; i < 12; ++i) {
    tolvarkit::TopologyNode n;
    n.ID = fmt::format("00000000-0000-4000-8000-{:012}", i);
    n.Address = "10.0.0.1";
    n.APIPort = 8112;
    n.Weight = 32;
    n.Side = i % 2 ? tolvarkit::TopoSideB : tolvarkit::TopoSideA;
    t.Nodes.push_back(n);
  }
  (void)t.compile();
  return t;
}

void BM_FindMetricNodeIDs(benchmark::State& state) {
  const tolvarkit::Topology t = twelveNodes();
  const auto uuids = checkUUIDs();
  std::size_t i = 0;
  for (auto _ : state) {
    // The mask goes back to 0 after 255, so it must stay one less than the list's size, a power of
    // two.
    auto ids = t.FindMetricNodeIDs(uuids[i++ & 255], "cpu`user|ST[host:web-01]");
    benchmark::DoNotOptimize(ids);
  }
}
BENCHMARK(BM_FindMetricNodeIDs);

void BM_SHA256OfMetricKey(benchmark::State& state) {
  const auto uuids = checkUUIDs();
  std::size_t i = 0;
  unsigned char digest[32];
  for (auto _ : state) {
    // Building the key is timed together with its digest.
    const std::string key = tolvarkit::MetricKey(uuids[i++ & 255], "cpu`user|ST[host:web-01]");
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_SHA256OfMetricKey);

}  // namespace
