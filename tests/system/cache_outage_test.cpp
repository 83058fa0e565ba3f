// memcached killed under a serving server and started again (empty) on the same address, or
// paused with its connections open and resumed with its entries: authenticated requests keep
// working from PostgreSQL meanwhile, a change made during the outage is what is read afterwards,
// the failures are logged and counted, and the server uses the cache again once it is back.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "system/server_process.h"

namespace dravik::systemtest {
namespace {

using namespace std::chrono_literals;

TEST(CacheOutageTest, RequestsKeepWorkingFromTheDatabaseWhileMemcachedIsDownAndAfter) {
  PrivateMemcached cache;
  ASSERT_TRUE(cache.Start());
  // A memcached that is gone refuses connections at once; a request whose cache calls waited on it
  // would take a call's whole time-out, made 30 s here, and the bound sits far from that and from
  // a slow machine's answer.
  ServerProcess srv(Settings{{"QORVANTA_SERVICE_API_CACHE_SERVERS", cache.Address()},
                             {"QORVANTA_SERVICE_API_CACHE_TIMEOUT", "30s"}});
  ASSERT_TRUE(srv.Start());
  const std::string user = srv.Public() + "/user/70001";
  for (const auto* path : {"/account/current", "/user?size=20", "/user/70001"})
    ASSERT_EQ(Fetch(srv.Public() + path, srv.Token()).status, 200) << path << "\n" << srv.Log();

  cache.Kill();
  for (const auto* path : {"/account/current", "/user?size=20", "/user/70001", "/account/current"}) {
    auto r = Fetch(srv.Public() + path, srv.Token(), 120s);
    EXPECT_EQ(r.status, 200) << path << " with memcached down: " << r.body;
    EXPECT_LT(r.took, 15s) << path;
  }
  auto changed = Fetch(user, srv.Token(), 30s, "PUT", R"({"firstname":"Changed"})");
  EXPECT_EQ(changed.status, 200) << changed.body;

  ASSERT_TRUE(cache.Start());
  for (int i = 0; i < 3; ++i) {
    auto r = Fetch(user, srv.Token(), 30s);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("\"Changed\""), std::string::npos) << "stale user after the outage: " << r.body;
  }
  EXPECT_EQ(Fetch(srv.Public() + "/account/current", srv.Token(), 30s).status, 200);
}

// The sum of the cache error counters of a statistics document (the page or its file).
std::uint64_t cacheErrors(const std::string& document) {
  auto parsed = nlohmann::json::parse(document, nullptr, false);
  std::uint64_t sum = 0;
  if (!parsed.is_object()) return 0;
  for (const auto& [name, metric] : parsed.items()) {
    if (name.find("cache_errors") == std::string::npos || !metric.is_object()) continue;
    auto value = metric.find("_value");
    if (value != metric.end() && value->is_number()) sum += value->get<std::uint64_t>();
  }
  return sum;
}

TEST(CacheOutageTest, WritesDuringAPauseAreNotReadStaleOnceMemcachedResumes) {
  PrivateMemcached cache;
  ASSERT_TRUE(cache.Start());
  // A paused server costs every cache call its whole time-out, some ten calls per request; a
  // shorter one keeps the case short. A call without its time-out would wait until the pause
  // ends, after the caller has given up: the bounds below sit far from that and from ten time-outs
  // on a slow machine.
  ServerProcess srv(Settings{{"QORVANTA_SERVICE_API_CACHE_SERVERS", cache.Address()},
                             {"QORVANTA_SERVICE_API_CACHE_TIMEOUT", "300ms"}});
  ASSERT_TRUE(srv.Start());
  const std::string user = srv.Public() + "/user/70001";
  // Read twice: the user and the account are cached with their values before the pause. A call
  // that timed out here (a busy machine) leaves its command to be carried out whenever memcached
  // gets to it, perhaps after the pause's deletes: then the reads go on until a round has none.
  std::uint64_t errorsBefore = 0;
  for (int round = 0; round < 5; ++round) {
    for (const auto* path : {"/account/current", "/user/70001", "/account/current", "/user/70001"})
      ASSERT_EQ(Fetch(srv.Public() + path, srv.Token()).status, 200) << path << "\n" << srv.Log();
    const std::uint64_t errors = cacheErrors(Fetch(srv.Public() + "/stats", srv.Token()).body);
    if (errors == errorsBefore) break;
    errorsBefore = errors;
  }

  auto before = cache.Stats();
  cache.Pause();
  auto changed = Fetch(user, srv.Token(), 90s, "PUT", R"({"firstname":"Paused"})");
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_LT(changed.took, 20s);
  auto account = Fetch(srv.Public() + "/account/current", srv.Token(), 90s, "PUT", R"({"description":"paused"})");
  EXPECT_EQ(account.status, 200) << account.body;
  auto during = Fetch(user, srv.Token(), 90s);
  EXPECT_EQ(during.status, 200) << during.body;
  EXPECT_NE(during.body.find("\"Paused\""), std::string::npos) << "read during the pause: " << during.body;
  EXPECT_LT(during.took, 20s);

  cache.Resume();
  // memcached first works off what the connections the server gave up on sent during the pause, on
  // several threads, and closes each once it has read it to its end: until then a delete sent in
  // the pause may still be waiting.
  const bool settled = Eventually(
      [&] { return cache.Stats()["curr_connections"] <= before["curr_connections"]; }, 10s, 20ms);
  const auto after = cache.Stats();
  const auto counters = [&] {
    // Errors before the pause mean a call timed out there: its command may be carried out late.
    std::string out = fmt::format("cache errors before the pause {}; ", errorsBefore);
    out += settled ? "memcached had closed the pause's connections" : "memcached still had them open";
    for (const auto* name : {"curr_connections", "total_connections", "delete_hits", "delete_misses", "cmd_set", "get_hits"}) {
      out += fmt::format("; {} {} -> {}", name, before.contains(name) ? before.at(name) : 0,
                         after.contains(name) ? after.at(name) : 0);
    }
    return out;
  };
  for (int i = 0; i < 3; ++i) {
    auto r = Fetch(user, srv.Token(), 30s);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("\"Paused\""), std::string::npos)
        << "stale user after the pause: " << r.body << "\n" << counters() << "\n" << srv.Log();
    auto a = Fetch(srv.Public() + "/account/current", srv.Token(), 30s);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find("\"paused\""), std::string::npos)
        << "stale account after the pause: " << a.body << "\n" << counters();
  }

  // Counted on the statistics page and in the statistics file it writes, and logged.
  auto page = Fetch(srv.Public() + "/stats", srv.Token(), 30s);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_GT(cacheErrors(page.body), errorsBefore) << page.body;
  EXPECT_GT(cacheErrors(srv.File("stats.json")), errorsBefore);
  EXPECT_NE(srv.Log().find("cache"), std::string::npos) << srv.Log();
}

}  // namespace
}  // namespace dravik::systemtest
