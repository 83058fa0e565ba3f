// memcached killed under a serving server and started again (empty) on the same address:
// authenticated requests keep working from PostgreSQL meanwhile, a change made during the outage
// is what is read afterwards, and the server uses the cache again once it is back.
#include <gtest/gtest.h>

#include "system/server_process.h"

namespace dravik::systemtest {
namespace {

using namespace std::chrono_literals;

TEST(CacheOutageTest, RequestsKeepWorkingFromTheDatabaseWhileMemcachedIsDownAndAfter) {
  PrivateMemcached cache;
  ASSERT_TRUE(cache.Start());
  ServerProcess srv(Settings{{"QORVANTA_SERVICE_API_CACHE_SERVERS", cache.Address()}});
  ASSERT_TRUE(srv.Start());
  const std::string user = srv.Public() + "/user/70001";
  for (const auto* path : {"/account/current", "/user?size=20", "/user/70001"})
    ASSERT_EQ(Fetch(srv.Public() + path, srv.Token()).status, 200) << path << "\n" << srv.Log();

  cache.Kill();
  for (const auto* path : {"/account/current", "/user?size=20", "/user/70001", "/account/current"}) {
    auto r = Fetch(srv.Public() + path, srv.Token(), 30s);
    EXPECT_EQ(r.status, 200) << path << " with memcached down: " << r.body;
    EXPECT_LT(r.took, 10s) << path;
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

}  // namespace
}  // namespace dravik::systemtest
